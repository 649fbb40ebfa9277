/*
 * Implements and registers the git_status tool. The handler parses the path argument, resolves the
 * repository folder, runs `git status` in porcelain v2 form, and parses that output into a report.
 * The report is returned both as rendered text and as a structured value. Each step returns the
 * first error it meets unchanged, so later steps never run. The registration marks the tool
 * read-only and idempotent.
 */
#include "tools/git/status.hpp"

#include "tools/git/path_args.hpp"
#include "tools/git/porcelain.hpp"
#include "tools/git/runner.hpp"

namespace quorvel::tools::git {
namespace {

constexpr std::string_view kName = "git_status";
constexpr std::string_view kTitle = "Git status";
constexpr std::string_view kDescription =
    "Show the current branch, its upstream, commits ahead and behind, and staged, unstaged, untracked and "
    "conflicted files.";

std::vector<std::string> status_command() {
  // With --branch, porcelain v2 adds branch header lines alongside the entry lines, and
  // --untracked-files=normal lists untracked folders without listing their contents.
  return {"status", "--porcelain=v2", "--branch", "--untracked-files=normal"};
}

}  // namespace

asio::awaitable<ToolCallResult> git_status_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<PathArgs>(arguments);
  // A malformed argument object fails here, before any repository lookup or git run.
  if (!args) co_return unexpected(std::move(args.error()));
  // GIT_OPTIONAL_LOCKS=0 keeps status from writing the index, so no hook can run.
  auto dir_step = resolve_git_dir(ctx, std::string(kName), std::move(args->path), false, HookReach::None);
  auto dir = co_await std::move(dir_step);
  if (!dir) co_return unexpected(std::move(dir.error()));
  // Every path is listed, so the output is kept whole (up to the runner's cap).
  auto output_step = run_git(*dir, status_command());
  auto output = co_await std::move(output_step);
  if (!output) co_return unexpected(std::move(output.error()));
  // Only the standard output is parsed.
  const StatusReport report = parse_porcelain_v2(output->out);
  co_return ToolOutput{render_status_text(report), {}, status_json(report)};
}

void git_status_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<PathArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &git_status_call,
  });
}

}  // namespace quorvel::tools::git
