#pragma once
// git_commit: stage the given paths (or everything), then record a commit. Never pushes.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

/// The handler of git_commit.
asio::awaitable<ToolCallResult> git_commit_call(const ToolContext& ctx, json arguments);

/// Adds the git_commit definition to the registry.
void git_commit_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
