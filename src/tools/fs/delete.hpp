#pragma once
// fs_delete: moves a file or folder to the Trash (the "Recycle Bin" of the tool's texts); it never
// deletes permanently and never removes a workspace root.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// The handler of fs_delete.
asio::awaitable<ToolCallResult> fs_delete_call(const ToolContext& context, json arguments);

/// Adds the fs_delete definition to the registry.
void fs_delete_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs
