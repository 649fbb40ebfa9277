#pragma once
// git_branch: list the local branches, create one, or switch to one.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

/// The handler of git_branch.
asio::awaitable<ToolCallResult> git_branch_call(const ToolContext& ctx, json arguments);

/// Adds the git_branch definition to the registry.
void git_branch_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
