/*
 * Adds the six git tools to a registry by calling each tool's definition function in turn, in the
 * order they appear here.
 */
#include "tools/git/register.hpp"

#include "tools/git/branch.hpp"
#include "tools/git/commit.hpp"
#include "tools/git/diff.hpp"
#include "tools/git/log.hpp"
#include "tools/git/show.hpp"
#include "tools/git/status.hpp"

namespace quorvel::tools::git {

void register_git_tools(ToolRegistry& registry) {
  git_status_definition(registry);
  git_diff_definition(registry);
  git_log_definition(registry);
  git_show_definition(registry);
  git_commit_definition(registry);
  git_branch_definition(registry);
}

}  // namespace quorvel::tools::git
