/*
 * Adds both search tools to the registry: search_files first, then search_content.
 */
#include "tools/search/register.hpp"

#include "tools/search/search_content.hpp"
#include "tools/search/search_files.hpp"

namespace quorvel::tools::search {

void register_search_tools(ToolRegistry& registry) {
  search_files_definition(registry);
  search_content_definition(registry);
}

}  // namespace quorvel::tools::search
