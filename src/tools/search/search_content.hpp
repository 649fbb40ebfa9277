#pragma once
// search_content: the lines of the files below a folder (or of one file) that match a regular
// expression or a plain text, numbered and grouped by file, with optional context and paging.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::search {

/// The handler of search_content.
asio::awaitable<ToolCallResult> search_content_call(const ToolContext& context, json arguments);

/// Adds the search_content definition to the registry.
void search_content_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::search
