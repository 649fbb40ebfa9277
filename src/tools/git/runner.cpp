#include "tools/git/runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

#include "common/utf.hpp"
#include "platform/folders.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/steps.hpp"
#include "tools/git/location.hpp"
#include "tools/git/repository_look.hpp"
#include "tools/run_blocking.hpp"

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

// One look git takes at a repository before a tool acts: its exit code and output are the
// caller's to read; only a run that does not start is an error.
asio::awaitable<Expected<GitExit, ToolError>> run_look(std::filesystem::path dir, std::vector<std::string> args,
                                                       std::string_view subcommand) {
  GitRun run;
  run.dir = std::move(dir);
  run.args = std::move(args);
  run.limit = time_limit();
  // The look reads wherever the repository's files lie (finding them is its purpose), and runs
  // and changes nothing.
  run.domain = DomainKind::ReadAnywhere;
  auto ran_step = spawn_git(std::move(run));
  auto ran = co_await std::move(ran_step);
  if (!ran) {
    auto failed = settle_run(std::move(ran), subcommand);
    co_return unexpected(std::move(failed.error()));
  }
  co_return std::move(*ran);
}

// Where the repository lies, as git finds it under the configuration the tools run with. A run
// that does not start is the caller's error; an exit but 0 leaves `unfound` with git's reason.
struct Location {
  std::optional<RepositoryPlaces> places;  // none: git's answer could not be read
  std::optional<std::string> unfound;
};

asio::awaitable<Expected<Location, ToolError>> locate_repository(std::filesystem::path dir) {
  auto looking = run_look(std::move(dir), location_args(), "rev-parse");
  auto ran = co_await std::move(looking);
  if (!ran) co_return unexpected(std::move(ran.error()));
  if (ran->code != 0) co_return Location{std::nullopt, failure_detail(ran->output)};
  co_return Location{read_places(ran->output.out), std::nullopt};
}

// A git tool's run in its authorised folder and domain.
GitRun tool_run(GitDir dir, std::vector<std::string> args, GitCapture out) {
  GitRun run;
  run.dir = std::move(dir.where.path);
  run.args = std::move(args);
  run.limit = time_limit();
  run.out = std::move(out);
  run.domain = dir.domain;
  run.roots = std::move(dir.roots);
  if (dir.hooks_folder) run.config.emplace_back("core.hooksPath", dir.hooks_folder->native());
  return run;
}

}  // namespace

const std::vector<EnvEntry>& safe_git_config() {
  static const std::vector<EnvEntry> entries = {
      {"core.fsmonitor", "false"},
      {"safe.bareRepository", "explicit"},
      // A read that fetches a missing object (a partial clone) or writes objects ends with
      // automatic maintenance, which runs the pre-auto-gc hook and a gc of its own.
      {"gc.auto", "0"},
      {"maintenance.auto", "false"},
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

std::filesystem::path empty_hooks_folder() {
  const std::filesystem::path none = "/dev/null";
  const auto data = platform::data_home();
  if (!data) return none;
  const std::filesystem::path ours = *data / "quorvel";
  const std::filesystem::path folder = ours / "no-hooks";
  std::error_code error;
  std::filesystem::create_directories(*data, error);
  ::mkdir(ours.c_str(), 0700);
  ::mkdir(folder.c_str(), 0500);
  // A folder of this user's that nobody else may change (not a link to one), holding nothing.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return none;
  }
  if (std::filesystem::directory_iterator(folder, error) != std::filesystem::directory_iterator() || error) return none;
  return folder;
}

void set_git_time_limit_for_testing(std::chrono::milliseconds limit) { g_limit_override_ms.store(limit.count()); }

asio::awaitable<Expected<GitDir, ToolError>> resolve_git_dir(const ToolContext& ctx, std::string tool,
                                                             std::optional<std::string> path, bool write,
                                                             HookReach hooks) {
  auto resolved_step = fs::resolve_on_pool(ctx, std::move(path));
  auto resolved = co_await std::move(resolved_step);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  policy::ResolvedPath dir = std::move(*resolved);

  const std::string verb = write ? "Change the git repository in" : "Read git data in";
  const Risk risk = write ? Risk::Write : Risk::Read;
  // A profile that refuses the change wherever the repository lies says so before git starts.
  if (refused_by_profile(ctx, risk)) co_return unexpected(ToolError::refused());

  // Full access asks nothing, so there is nothing to look for. Where git finds no repository,
  // nothing more runs (see run_git), so only the folder itself is authorised.
  Location location;
  Placement placement;
  std::optional<std::string> not_plain;
  const PermissionProfile profile = ctx.policy ? ctx.policy->profile : PolicySnapshot{}.profile;
  if (profile != PermissionProfile::FullAccess) {
    auto located_step = locate_repository(dir.path);
    auto located = co_await std::move(located_step);
    if (!located) co_return unexpected(std::move(located.error()));
    location = std::move(*located);
  }
  if (profile != PermissionProfile::FullAccess && !location.unfound) {
    auto snapshot = ctx.policy ? ctx.policy : std::make_shared<const PolicySnapshot>();
    auto place = [snapshot, places = location.places, at = dir.path]() -> Expected<Placement, ToolError> {
      return place_repository(places, at, snapshot->roots);
    };
    auto placing = run_blocking(std::move(place));
    auto placed = co_await std::move(placing);
    if (!placed) co_return unexpected(std::move(placed.error()));
    placement = std::move(*placed);
    // Places that could not be read are asked about already, and give the look nothing to read.
    if (location.places) {
      LookSettings settings;
      settings.limit = time_limit();
      auto looking = find_not_plain(dir.path, location.places, hooks, snapshot->roots, std::move(settings));
      not_plain = co_await std::move(looking);
    }
  }

  const bool outside = !dir.inside_workspace || placement.outside || not_plain.has_value();
  SummaryBuilder summary = [verb, shown = dir.display(), note = placement.note, not_plain] {
    return fmt::format("{} {}{}{}", verb, shown, note, not_plain ? fmt::format(" ({})", *not_plain) : std::string());
  };
  const bool asked = !allowed_without_asking(profile, risk, outside);
  auto allowed_step = authorize_action(ctx, std::move(tool), std::move(summary), risk, outside);
  auto allowed = co_await std::move(allowed_step);
  if (!allowed) co_return unexpected(std::move(allowed.error()));
  GitDir found;
  found.where = std::move(dir);
  found.unfound = std::move(location.unfound);
  found.domain = domain_kind(profile, write ? StartKind::GitWrite : StartKind::GitRead, asked);
  if (ctx.policy) found.roots = ctx.policy->roots;
  // Nobody was asked because the look found no hook the command runs: no hook runs, also one
  // made executable after the look. (Full access looks at nothing; an approved run does what
  // the user approved.)
  if (profile != PermissionProfile::FullAccess && !asked && !found.unfound) {
    auto make = []() -> Expected<std::filesystem::path, ToolError> { return empty_hooks_folder(); };
    auto making = run_blocking(std::move(make));
    auto made = co_await std::move(making);
    if (!made) co_return unexpected(std::move(made.error()));
    found.hooks_folder = std::move(*made);
  }
  co_return found;
}

asio::awaitable<Expected<GitOutput, ToolError>> run_git(GitDir dir, std::vector<std::string> args, GitCapture out) {
  const std::string subcommand = args.empty() ? std::string() : args.front();
  // Where git found no repository the run would fail the same way, or do something nobody
  // asked for (git diff outside a repository compares any two files it is given), so it does
  // not start.
  if (dir.unfound) {
    co_return unexpected(ToolError::message(fmt::format("git {} failed: {}", subcommand, *dir.unfound)));
  }
  auto ran_step = spawn_git(tool_run(std::move(dir), std::move(args), std::move(out)));
  auto ran = co_await std::move(ran_step);
  co_return settle_run(std::move(ran), subcommand);
}

}  // namespace quorvel::tools::git
