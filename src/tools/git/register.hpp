#pragma once
// The git tools' group in the catalogue.
#include "tools/tool.hpp"

namespace quorvel::tools::git {

/// Adds git_status, git_diff, git_log, git_show, git_commit and git_branch, in that order.
void register_git_tools(ToolRegistry& registry);

}  // namespace quorvel::tools::git
