#pragma once
// git_status: the branch, its upstream with the commits ahead and behind, and the conflicted,
// staged, not staged and untracked paths, as text and as a structured value.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

/// The handler of git_status.
asio::awaitable<ToolCallResult> git_status_call(const ToolContext& ctx, json arguments);

/// Adds the git_status definition to the registry.
void git_status_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
