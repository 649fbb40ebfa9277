#pragma once
// The file tools' entry into the catalogue.
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// Adds the file tools to the registry.
void register_file_tools(ToolRegistry& registry);

}  // namespace quorvel::tools::fs
