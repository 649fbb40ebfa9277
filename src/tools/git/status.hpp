#pragma once
// git_status: the branch, its upstream with the commits ahead and behind, and the conflicted,
// staged, not staged and untracked paths, as text and as a structured value.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

/// git's arguments for the status report.
std::vector<std::string> status_command();

asio::awaitable<ToolCallResult> git_status_call(const ToolContext& ctx, json arguments);

void git_status_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
