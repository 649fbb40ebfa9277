#pragma once
// The search tools' entry into the catalogue.
#include "tools/tool.hpp"

namespace quorvel::tools::search {

/// Adds search_files and search_content to the registry.
void register_search_tools(ToolRegistry& registry);

}  // namespace quorvel::tools::search
