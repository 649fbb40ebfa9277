#pragma once
// fs_read: a text file as numbered lines in a window moved by offset and limit, or an image file
// (PNG, JPEG, GIF, WebP) as an image the assistant can see. Reads only.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// The handler of fs_read.
asio::awaitable<ToolCallResult> fs_read_call(const ToolContext& context, json arguments);

/// Adds the fs_read definition to the registry.
void fs_read_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs
