#pragma once
// clipboard_read: the text on the user's clipboard, cut to the output budget. Anything the user
// copied may be on it, so every read is put to the user outside full access.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::system {

/// The handler of clipboard_read.
asio::awaitable<ToolCallResult> clipboard_read_call(const ToolContext& ctx, json arguments);

/// Adds the clipboard_read definition to the registry.
void clipboard_read_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::system
