#pragma once
// fs_undo: takes back the most recent change fs_write or fs_edit made (to any file, or to one
// named file), putting the previous contents back or removing a file the change created.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// The handler of fs_undo.
asio::awaitable<ToolCallResult> fs_undo_call(const ToolContext& context, json arguments);

/// Adds the fs_undo definition to the registry.
void fs_undo_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs
