#pragma once
// fs_mkdir: creates a folder and its missing parents; an existing folder is not an error.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// The handler of fs_mkdir.
asio::awaitable<ToolCallResult> fs_mkdir_call(const ToolContext& context, json arguments);

/// Adds the fs_mkdir definition to the registry.
void fs_mkdir_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs
