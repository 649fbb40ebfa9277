#pragma once
// git_diff: changes as a unified diff (unstaged, staged, or against a revision), or a summary.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

struct DiffArgs {
  std::optional<std::string> path;
  bool staged = false;
  std::optional<std::string> revision;
  std::vector<std::string> paths;
  bool stat = false;
};

Expected<std::vector<std::string>, ToolError> diff_command(const DiffArgs& args);

asio::awaitable<ToolCallResult> git_diff_call(const ToolContext& ctx, json arguments);

void git_diff_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
