/*
 * Handles the git_commit tool. It parses CommitArgs, rejects a blank message, and checks every
 * argument of both the staging and the commit command for NUL bytes before the repository is
 * resolved. It then stages if asked (`all` wins over `paths`), commits with the message passed
 * through -m, and reads the new commit's summary with git log. A failure up to the commit returns
 * an error; once the commit exists, a summary that cannot be read is still reported as success.
 */
#include "tools/git/commit.hpp"

#include <fmt/format.h>

#include "common/utf.hpp"
#include "platform/spawn.hpp"
#include "tools/args.hpp"
#include "tools/git/path_args.hpp"
#include "tools/git/runner.hpp"

namespace quorvel::tools {
namespace git {
namespace {

// When `all` is true, `paths` is ignored; when both are empty, only what is already staged is
// committed.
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

}  // namespace
}  // namespace git

template <>
struct RecordSpec<git::CommitArgs> {
  static constexpr std::string_view name = "CommitArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using git::CommitArgs;
    return std::make_tuple(
        field("path", &CommitArgs::path, git::kRepositoryPathDescription).with_default(),
        field("message", &CommitArgs::message, "Commit message."),
        field("paths", &CommitArgs::paths, "Stage these paths before committing.").with_default(),
        field("all", &CommitArgs::all, "Stage every change, including new and deleted files, before committing.")
            .with_default());
  }
};

namespace git {
namespace {

constexpr std::string_view kName = "git_commit";
constexpr std::string_view kTitle = "Git commit";
constexpr std::string_view kDescription =
    "Create a commit. Stages the given paths (or every change with all=true) first; otherwise commits what is "
    "already staged. Never pushes.";

// The "--" makes git take every following entry as a path, even one that begins with a dash.
std::optional<std::vector<std::string>> commit_stage_command(const CommitArgs& args) {
  if (args.all) return std::vector<std::string>{"add", "--all"};
  if (args.paths.empty()) return std::nullopt;
  std::vector<std::string> command = {"add", "--"};
  command.insert(command.end(), args.paths.begin(), args.paths.end());
  return command;
}

// The message is passed as its own argument after -m, so its text is never read as an option.
std::vector<std::string> commit_command(const CommitArgs& args) { return {"commit", "--no-edit", "-m", args.message}; }

// -1 selects only the newest commit, which right after the commit is the one just made; %h %s
// gives its short hash and subject, and --stat adds the per-file counts.
std::vector<std::string> commit_summary_command() { return {"log", "-1", "--format=%h %s", "--stat", "--no-color"}; }

}  // namespace

asio::awaitable<ToolCallResult> git_commit_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<CommitArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  // A message of only white space is refused as if it were empty.
  if (common::trim_white_space(args->message).empty()) {
    co_return unexpected(ToolError::invalid_arguments("`message` is empty"));
  }
  // Both commands' arguments are checked before either runs: a message git cannot receive must
  // not leave the paths staged.
  std::vector<std::string> both = commit_command(*args);
  // The two commands are joined only for this check; the staging command is built again below,
  // where it runs.
  if (auto stage = commit_stage_command(*args)) both.insert(both.end(), stage->begin(), stage->end());
  if (auto refused = platform::refuse_nul_argument("git", both)) {
    co_return unexpected(ToolError::invalid_arguments(fmt::format("cannot run git: {}", refused->error.text())));
  }
  auto dir_step = resolve_git_dir(ctx, std::string(kName), args->path, true, HookReach::Any);
  auto dir = co_await std::move(dir_step);
  if (!dir) co_return unexpected(std::move(dir.error()));

  // Staging failure returns before the commit, so nothing is committed from a partial stage.
  if (auto stage = commit_stage_command(*args)) {
    auto staged_step = run_git(*dir, std::move(*stage));
    auto staged = co_await std::move(staged_step);
    if (!staged) co_return unexpected(std::move(staged.error()));
  }
  auto committed_step = run_git(*dir, commit_command(*args));
  auto committed = co_await std::move(committed_step);
  if (!committed) co_return unexpected(std::move(committed.error()));

  // The commit exists from here on: a summary that cannot be read must not read as a failed
  // commit, or the assistant would commit the same change again.
  auto summary_step = run_git(*dir, commit_summary_command());
  auto summary = co_await std::move(summary_step);
  if (!summary) {
    co_return ToolOutput{
        fmt::format("Committed, but the new commit's summary could not be read: {}", summary.error().text()),
        {},
        std::nullopt};
  }
  // Trailing white space from git log is trimmed so the reply ends with the last summary line.
  co_return ToolOutput{fmt::format("Committed {}", common::trim_white_space_end(summary->out)), {}, std::nullopt};
}

void git_commit_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<CommitArgs>()),
      .annotations = {.read_only = false, .destructive = false, .idempotent = false, .open_world = false},
      .handler = &git_commit_call,
  });
}

}  // namespace git
}  // namespace quorvel::tools
