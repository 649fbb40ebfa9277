#pragma once
// clipboard_write: puts a text on the user's clipboard in place of whatever was there, so the
// user can paste it. A write: refused under read-only, never asked.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::system {

/// The handler of clipboard_write.
asio::awaitable<ToolCallResult> clipboard_write_call(const ToolContext& ctx, json arguments);

/// Adds the clipboard_write definition to the registry.
void clipboard_write_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::system
