#pragma once
// fs_copy: copies a file, or a folder with everything in it.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// The handler of fs_copy.
asio::awaitable<ToolCallResult> fs_copy_call(const ToolContext& context, json arguments);

/// Adds the fs_copy definition to the registry.
void fs_copy_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs
