#pragma once
// fs_write: creates a file, replaces its contents or appends to it. Creating and replacing go
// through the atomic write; appending writes in place. Every write is checkpointed first.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include "common/expected.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// The handler of fs_write.
asio::awaitable<ToolCallResult> fs_write_call(const ToolContext& context, json arguments);

/// Adds the fs_write definition to the registry.
void fs_write_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs
