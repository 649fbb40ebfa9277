#pragma once
// What git_log, git_diff and git_show share: the reading steps of one call (arguments, folder,
// revision check, one git run with its output cut to the budget) and their output shaping.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/git/repository_files.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::git {

/// git's arguments for a call, or the failure of a check (a revision that is not valid).
using GitCommand = Expected<std::vector<std::string>, ToolError>;

/// Appends the checked revision (when given), "--" and the paths: the tail git_log's and
/// git_diff's commands share. Fails when the revision is not a valid reference.
Expected<void, ToolError> append_revision_and_paths(std::vector<std::string>& command,
                                                    const std::optional<std::string>& revision,
                                                    const std::vector<std::string>& paths);

/// Resolves and authorises `path` for reading; only then reports a failed check of the command,
/// so a folder outside the workspace is put to the user even when the revision is invalid. Runs
/// the command with its output trimmed and cut to the context's budget; an empty result becomes
/// `empty_text` when that is not empty. `hooks` are the hooks the command can run.
asio::awaitable<ToolCallResult> run_reading_tool(const ToolContext& ctx, std::string tool,
                                                 std::optional<std::string> path, GitCommand command,
                                                 std::string_view empty_text, HookReach hooks);

}  // namespace quorvel::tools::git
