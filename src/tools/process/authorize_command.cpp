#include "tools/process/authorize_command.hpp"

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "platform/folders.hpp"
#include "policy/command_policy.hpp"
#include "tools/authorize.hpp"
#include "tools/process/command_paths.hpp"

namespace quorvel::tools::process {

asio::awaitable<Expected<void, ToolError>> authorize_command(const ToolContext& ctx, std::string tool,
                                                             std::string command, const policy::ResolvedPath& cwd) {
  const policy::CommandVerdict verdict = policy::classify_command(command);
  const PermissionProfile profile = ctx.policy ? ctx.policy->profile : PolicySnapshot{}.profile;
  bool outside = !cwd.inside_workspace;
  // Only a question the table would not ask already needs the path scan, which reads the disk.
  if (!outside && verdict.class_ != Risk::High && profile != PermissionProfile::FullAccess) {
    auto snapshot = ctx.policy ? ctx.policy : std::make_shared<const PolicySnapshot>();
    auto scan = [snapshot, command, folder = cwd.path] {
      return names_path_outside(command, folder, snapshot->roots, platform::home_dir());
    };
    auto scanned = co_await common::run_blocking(std::move(scan));
    // A scan the pool lost cannot vouch for the command: ask.
    outside = !scanned || *scanned;
  }
  SummaryBuilder summary = [command, folder = cwd.display(), reason = verdict.reason] {
    return fmt::format("Run `{}` in {} ({})", command, folder, reason);
  };
  auto allowed = co_await authorize_action(ctx, std::move(tool), std::move(summary), verdict.class_, outside);
  co_return allowed;
}

}  // namespace quorvel::tools::process
