#pragma once
// git_show: one commit with its message, author, date and diff, or its changed-file summary.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

struct ShowArgs {
  std::optional<std::string> path;
  std::optional<std::string> revision;
  bool stat = false;
};

Expected<std::vector<std::string>, ToolError> show_command(const ShowArgs& args);

asio::awaitable<ToolCallResult> git_show_call(const ToolContext& ctx, json arguments);

void git_show_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
