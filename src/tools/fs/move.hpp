#pragma once
// fs_move: moves or renames a file or folder within one file system.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// The handler of fs_move.
asio::awaitable<ToolCallResult> fs_move_call(const ToolContext& context, json arguments);

/// Adds the fs_move definition to the registry.
void fs_move_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs
