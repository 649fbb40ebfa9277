/*
 * Decides whether a command line may run and whether the user must be asked. The command policy's
 * class comes first. Outside full access, a git command that would run programs its repository
 * names raises that class to High, and a disk scan for paths outside the roots may mark the
 * command as outside. The authorisation table then decides, and the caller learns whether a
 * question was actually put.
 */
#include "tools/process/authorize_command.hpp"

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "platform/folders.hpp"
#include "tools/authorize.hpp"
#include "tools/git/repository_look.hpp"
#include "tools/process/command_paths.hpp"

namespace quorvel::tools::process {

asio::awaitable<policy::CommandVerdict> weigh_repository_programs(policy::CommandVerdict verdict, std::string line,
                                                                  policy::CommandShell shell, std::filesystem::path cwd,
                                                                  std::vector<std::filesystem::path> roots) {
  // A High verdict cannot rise any further, so the repository look, which reads the disk, is
  // skipped.
  if (verdict.class_ == Risk::High) co_return verdict;
  for (const policy::GitInvocation& git : policy::git_invocations(line, shell)) {
    // Without a subcommand git only prints its usage.
    if (git.subcommand.empty()) continue;
    // Each -C folder is joined onto the result so far, and an absolute one replaces it; e.g. cwd
    // /w with -C a -C b looks in /w/a/b.
    std::filesystem::path dir = cwd;
    for (const std::string& folder : git.folders) dir /= folder;
    auto looking = git::find_not_plain(std::move(dir), std::nullopt, git::hooks_run_by(git.subcommand), roots);
    // The first repository found not plain decides the verdict; later git commands on the line are
    // not looked at.
    std::optional<std::string> found = co_await std::move(looking);
    if (found) {
      co_return policy::CommandVerdict{
          fmt::format("`git {}` works in a repository that is not plain: {}", git.subcommand, *found), Risk::High};
    }
  }
  co_return verdict;
}

asio::awaitable<Expected<bool, ToolError>> authorize_command(const ToolContext& ctx, std::string tool,
                                                             std::string command, const policy::ResolvedPath& cwd,
                                                             policy::CommandShell shell) {
  policy::CommandVerdict verdict = policy::classify_command(command, shell);
  // Without a policy snapshot, a default one supplies the profile here and the roots below.
  const PermissionProfile profile = ctx.policy ? ctx.policy->profile : PolicySnapshot{}.profile;
  // Full access asks nothing, so neither look below can change the answer.
  if (profile != PermissionProfile::FullAccess) {
    auto snapshot = ctx.policy ? ctx.policy : std::make_shared<const PolicySnapshot>();
    auto weighing = weigh_repository_programs(std::move(verdict), command, shell, cwd.path, snapshot->roots);
    verdict = co_await std::move(weighing);
  }
  bool outside = !cwd.inside_workspace;
  // Only a question the table would not ask already needs the path scan, which reads the disk.
  if (!outside && verdict.class_ != Risk::High && profile != PermissionProfile::FullAccess) {
    auto snapshot = ctx.policy ? ctx.policy : std::make_shared<const PolicySnapshot>();
    auto scan = [snapshot, command, shell, folder = cwd.path] {
      return names_path_outside(command, shell, folder, snapshot->roots, platform::home_dir());
    };
    auto scanned = co_await common::run_blocking(std::move(scan));
    // A scan the pool lost cannot vouch for the command: ask.
    outside = !scanned || *scanned;
  }
  SummaryBuilder summary = [command, folder = cwd.display(), reason = verdict.reason] {
    return fmt::format("Run `{}` in {} ({})", command, folder, reason);
  };
  // Whether the table requires a question is worked out before authorize_action runs, because that
  // is what this function returns on success.
  const bool asked = !allowed_without_asking(profile, verdict.class_, outside);
  auto allowed = co_await authorize_action(ctx, std::move(tool), std::move(summary), verdict.class_, outside);
  if (!allowed) co_return unexpected(std::move(allowed.error()));
  co_return asked;
}

}  // namespace quorvel::tools::process
