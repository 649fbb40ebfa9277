#pragma once
// fs_info: what a path is, without reading it out: type, size, times, read-only flag and
// whether it lies in the workspace, and for a text file up to the text-file limit its line
// count, encoding and line endings. Answers with a text and the same facts as a JSON object.
#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "policy/path_policy.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// The reply for a resolved path: the text and the structured object. Blocking.
Expected<ToolOutput, ToolError> inspect_path(const policy::ResolvedPath& target, std::uint64_t max_file_bytes);

/// The handler of fs_info.
asio::awaitable<ToolCallResult> fs_info_call(const ToolContext& ctx, json arguments);

/// Adds the fs_info definition to the registry.
void fs_info_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs
