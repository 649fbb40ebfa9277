#include "tools/git/runner.hpp"

#include <fmt/format.h>

#include <atomic>

#include "common/utf.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/steps.hpp"
#include "tools/git/local_config.hpp"

namespace quorvel::tools::git {
namespace {

std::atomic<std::int64_t> g_limit_override_ms{0};

std::chrono::milliseconds time_limit() {
  const auto override_ms = g_limit_override_ms.load();
  return override_ms > 0 ? std::chrono::milliseconds(override_ms) : std::chrono::milliseconds(kGitTimeLimit);
}

std::string failure_detail(const GitOutput& output) {
  const std::string_view err = common::trim_white_space(output.err);
  return std::string(err.empty() ? common::trim_white_space(output.out) : err);
}

Expected<GitOutput, ToolError> settle_run(Expected<GitExit, GitRunFailure> ran, std::string_view subcommand) {
  if (!ran) {
    switch (ran.error().kind) {
      case GitRunFailure::Kind::Start:
        return unexpected(ToolError::message(fmt::format("cannot run git (is it installed?): {}", ran.error().detail)));
      case GitRunFailure::Kind::Argument:
        return unexpected(ToolError::invalid_arguments(fmt::format("cannot run git: {}", ran.error().detail)));
      case GitRunFailure::Kind::TimedOut: return unexpected(ToolError::message("git did not finish within 60 seconds"));
      case GitRunFailure::Kind::TooLarge:
        return unexpected(ToolError::message(
            fmt::format("git {} wrote more than {} MiB of output", subcommand, kWholeOutputCap / (1024 * 1024))));
    }
  }
  if (ran->code != 0) {
    return unexpected(ToolError::message(fmt::format("git {} failed: {}", subcommand, failure_detail(ran->output))));
  }
  return std::move(ran->output);
}

// Whether the repository's own configuration names programs git would start. A run that does not
// start is the caller's error; any exit but 0 (1: nothing named, 128: no repository) is a no.
asio::awaitable<Expected<bool, ToolError>> repository_runs_programs(std::filesystem::path dir) {
  GitRun run;
  run.dir = std::move(dir);
  run.args = program_config_args();
  run.limit = time_limit();
  auto ran_step = spawn_git(std::move(run));
  auto ran = co_await std::move(ran_step);
  if (!ran) {
    auto failed = settle_run(std::move(ran), "config");
    co_return unexpected(std::move(failed.error()));
  }
  co_return ran->code == 0 && names_repository_programs(ran->output.out);
}

}  // namespace

const std::vector<EnvEntry>& safe_git_config() {
  static const std::vector<EnvEntry> entries = {
      {"core.fsmonitor", "false"},
      {"safe.bareRepository", "explicit"},
  };
  return entries;
}

const std::vector<EnvEntry>& git_tool_environment() {
  static const std::vector<EnvEntry> entries = {
      {"NO_COLOR", "1"}, {"CARGO_TERM_COLOR", "never"}, {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_PAGER", ""}, {"GIT_OPTIONAL_LOCKS", "0"},
  };
  return entries;
}

void set_git_time_limit_for_testing(std::chrono::milliseconds limit) { g_limit_override_ms.store(limit.count()); }

asio::awaitable<Expected<GitOutput, ToolError>> run_git(std::filesystem::path dir, std::vector<std::string> args,
                                                        GitCapture out) {
  const std::string subcommand = args.empty() ? std::string() : args.front();
  GitRun run;
  run.dir = std::move(dir);
  run.args = std::move(args);
  run.limit = time_limit();
  run.out = std::move(out);
  auto ran_step = spawn_git(std::move(run));
  auto ran = co_await std::move(ran_step);
  co_return settle_run(std::move(ran), subcommand);
}

asio::awaitable<Expected<policy::ResolvedPath, ToolError>> resolve_git_dir(const ToolContext& ctx, std::string tool,
                                                                           std::optional<std::string> path,
                                                                           bool write) {
  auto resolved_step = fs::resolve_on_pool(ctx, std::move(path));
  auto resolved = co_await std::move(resolved_step);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  policy::ResolvedPath dir = std::move(*resolved);

  const std::string verb = write ? "Change the git repository in" : "Read git data in";
  const Risk risk = write ? Risk::Write : Risk::Read;
  // Full access asks nothing, so there is nothing to look for.
  bool runs_programs = false;
  const PermissionProfile profile = ctx.policy ? ctx.policy->profile : PolicySnapshot{}.profile;
  if (profile != PermissionProfile::FullAccess) {
    auto looked_step = repository_runs_programs(dir.path);
    auto looked = co_await std::move(looked_step);
    if (!looked) co_return unexpected(std::move(looked.error()));
    runs_programs = *looked;
  }
  const bool outside = !dir.inside_workspace || runs_programs;
  SummaryBuilder summary = [verb, shown = dir.display(), runs_programs] {
    return fmt::format("{} {}{}", verb, shown, runs_programs ? kRunsProgramsNote : std::string_view());
  };
  auto allowed_step = authorize_action(ctx, std::move(tool), std::move(summary), risk, outside);
  auto allowed = co_await std::move(allowed_step);
  if (!allowed) co_return unexpected(std::move(allowed.error()));
  co_return dir;
}

}  // namespace quorvel::tools::git
