#pragma once
// git_show: one commit with its message, author, date and diff, or its changed-file summary.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

/// The handler of git_show.
asio::awaitable<ToolCallResult> git_show_call(const ToolContext& ctx, json arguments);

/// Adds the git_show definition to the registry.
void git_show_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
