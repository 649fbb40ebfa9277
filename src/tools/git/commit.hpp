#pragma once
// git_commit: stage the given paths (or everything), then record a commit. Never pushes.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

struct CommitArgs {
  std::optional<std::string> path;
  std::string message;
  std::vector<std::string> paths;
  bool all = false;
};

/// git's staging arguments, or none when nothing is to be staged first.
std::optional<std::vector<std::string>> commit_stage_command(const CommitArgs& args);
std::vector<std::string> commit_command(const CommitArgs& args);
/// The summary of the new commit: short hash, subject and the per-file summary.
std::vector<std::string> commit_summary_command();

asio::awaitable<ToolCallResult> git_commit_call(const ToolContext& ctx, json arguments);

void git_commit_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
