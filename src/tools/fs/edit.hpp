#pragma once
// fs_edit: changes part of a text file by exact text replacement. All edits apply together or
// not at all; the file keeps its encoding and line endings; the reply is a unified diff.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// The handler of fs_edit.
asio::awaitable<ToolCallResult> fs_edit_call(const ToolContext& context, json arguments);

/// Adds the fs_edit definition to the registry.
void fs_edit_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs
