#pragma once
// The step the file tools share: resolving a path off the runtime's workers.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "policy/path_policy.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// Resolves the assistant's path text against the context's workspace roots on the blocking pool
/// (the path policy reads metadata). A refused path is the Path error.
asio::awaitable<Expected<policy::ResolvedPath, ToolError>> resolve_on_pool(const ToolContext& context,
                                                                           std::string text);

/// The same for an optional path argument: absent means the first workspace root (see
/// resolve_tool_path).
asio::awaitable<Expected<policy::ResolvedPath, ToolError>> resolve_on_pool(const ToolContext& context,
                                                                           std::optional<std::string> text);

}  // namespace quorvel::tools::fs
