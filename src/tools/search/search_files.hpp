#pragma once
// search_files: files and folders below a folder found by a glob or by a piece of their name,
// without reading any file.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::search {

/// The handler of search_files.
asio::awaitable<ToolCallResult> search_files_call(const ToolContext& context, json arguments);

/// Adds the search_files definition to the registry.
void search_files_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::search
