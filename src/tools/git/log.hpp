#pragma once
// git_log: commits one line each (short hash, date, author, subject, refs), newest first.
#include <boost/asio/awaitable.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

/// The handler of git_log.
asio::awaitable<ToolCallResult> git_log_call(const ToolContext& ctx, json arguments);

/// Adds the git_log definition to the registry.
void git_log_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
