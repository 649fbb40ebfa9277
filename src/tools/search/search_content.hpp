#pragma once
// search_content: the lines of the files below a folder (or of one file) that match a regular
// expression or a plain text, numbered and grouped by file, with optional context and paging.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::search {

/// The tool's handler.
asio::awaitable<ToolCallResult> search_content_call(const ToolContext& ctx, json arguments);

/// The tool's input schema.
json search_content_schema();

/// Adds the search_content definition to the registry.
void search_content_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::search
