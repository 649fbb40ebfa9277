#pragma once
// The gate a command line passes before it runs: the command policy gives its class, read the
// way the shell that runs it reads it, which takes the place of the risk in the authorisation
// table, and the working folder's place decides whether to ask. A read- or write-class command
// that names a path outside every workspace root (`cat ~/.ssh/id_ed25519`, `cp x
// ~/.config/autostart/`, `cat .?/secret`) counts as outside even when it runs in the workspace;
// a git command that works in a repository that is not plain for it (tools/git/repository_look.hpp)
// counts as high; a high-class command is asked in the developer profile anyway.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "policy/command_policy.hpp"
#include "policy/path_policy.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::process {

/// Allowed (true when the user was asked and approved it, false when the table let it through),
/// or the Refused, Rejected, TimedOut or Unavailable error. When the user is asked, the request is
/// {tool, "Run `{command}` in {cwd} ({reason})", the command's class}.
asio::awaitable<Expected<bool, ToolError>> authorize_command(const ToolContext& ctx, std::string tool,
                                                             std::string command, const policy::ResolvedPath& cwd,
                                                             policy::CommandShell shell);

/// The verdict on `line`, raised to High when one of its git commands works in a repository
/// (found from `cwd` and the command's -C folders) that is not plain for its subcommand: a key of
/// its own configuration or of a repository git descends into is not on the plain list, or a hook
/// the subcommand can run stands in its hooks folder. The reason names the first key or hook
/// found. A High verdict is returned as it is, without a look. A hooks folder, link or alternate
/// counts as inside when it lies in one of the workspace `roots` (canonical).
asio::awaitable<policy::CommandVerdict> weigh_repository_programs(policy::CommandVerdict verdict, std::string line,
                                                                  policy::CommandShell shell, std::filesystem::path cwd,
                                                                  std::vector<std::filesystem::path> roots);

}  // namespace quorvel::tools::process
