#pragma once
// The process tools' entry into the catalogue.
#include "tools/tool.hpp"

namespace quorvel::tools::process {

/// Adds the process tools to the registry, shell_run first.
void register_process_tools(ToolRegistry& registry);

}  // namespace quorvel::tools::process
