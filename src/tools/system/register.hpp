#pragma once
// The system tools' entry into the catalogue.
#include "tools/tool.hpp"

namespace quorvel::tools::system {

/// Adds the computer tools to the registry.
void register_system_tools(ToolRegistry& registry);

}  // namespace quorvel::tools::system
