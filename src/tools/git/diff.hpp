#pragma once
// git_diff: changes as a unified diff (unstaged, staged, or against a revision), or a summary.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

/// The handler of git_diff.
asio::awaitable<ToolCallResult> git_diff_call(const ToolContext& ctx, json arguments);

/// Adds the git_diff definition to the registry.
void git_diff_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
