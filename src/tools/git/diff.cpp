/*
 * Handles the git_diff tool, which builds a git diff argument list from DiffArgs and hands it to
 * run_reading_tool, together with the tool name, the repository path, the text "No differences."
 * and HookReach::Index. Flags for staged changes and a per-file summary are added first, then the
 * revision and paths through append_revision_and_paths. A repeated path guards the two-path case
 * described below.
 */
#include "tools/git/diff.hpp"

#include "tools/args.hpp"
#include "tools/git/history.hpp"
#include "tools/git/path_args.hpp"
#include "tools/git/ref.hpp"

namespace quorvel::tools {
namespace git {
namespace {

// `staged` and `revision` may be given together; both reach git unchanged.
struct DiffArgs {
  std::optional<std::string> path;
  bool staged = false;
  std::optional<std::string> revision;
  std::vector<std::string> paths;
  bool stat = false;
};

Expected<std::vector<std::string>, ToolError> diff_command(const DiffArgs& args);

}  // namespace
}  // namespace git

template <>
struct RecordSpec<git::DiffArgs> {
  static constexpr std::string_view name = "DiffArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using git::DiffArgs;
    return std::make_tuple(
        field("path", &DiffArgs::path, git::kRepositoryPathDescription).with_default(),
        field("staged", &DiffArgs::staged, "Show staged changes instead of unstaged ones. Defaults to false.")
            .with_default(),
        field("revision", &DiffArgs::revision,
              "Compare against a revision or range, such as `HEAD~1` or `main...HEAD`.")
            .with_default(),
        field("paths", &DiffArgs::paths, "Limit the diff to these paths.").with_default(),
        field("stat", &DiffArgs::stat, "Show only a per-file summary of changes. Defaults to false.").with_default());
  }
};

namespace git {
namespace {

constexpr std::string_view kName = "git_diff";
constexpr std::string_view kTitle = "Git diff";
constexpr std::string_view kDescription =
    "Show changes as a unified diff: unstaged by default, staged with staged=true, or against a revision or "
    "range. Use stat for a summary.";

Expected<std::vector<std::string>, ToolError> diff_command(const DiffArgs& args) {
  // --no-ext-diff keeps any configured external diff program from running, and --no-color keeps
  // escape codes out of the reply.
  std::vector<std::string> command = {"diff", "--no-color", "--no-ext-diff"};
  if (args.staged) command.emplace_back("--cached");
  if (args.stat) command.emplace_back("--stat");
  // Revision and path checks live in append_revision_and_paths, and their error is returned as is.
  if (auto appended = append_revision_and_paths(command, args.revision, args.paths); !appended) {
    return unexpected(std::move(appended.error()));
  }
  // Given exactly two paths and no revision, git diff compares the two files themselves when
  // either lies outside the repository (its implicit --no-index), wherever they are. The first
  // path named once more selects nothing new and keeps git comparing within the repository.
  if (!args.revision && args.paths.size() == 2) command.push_back(args.paths.front());
  return command;
}

}  // namespace

asio::awaitable<ToolCallResult> git_diff_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<DiffArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  // The Expected returned by diff_command, error included, is converted to a GitCommand and handed
  // on.
  GitCommand command = diff_command(*args);
  // git diff refreshes the index and writes it, even with GIT_OPTIONAL_LOCKS=0.
  auto result_step =
      run_reading_tool(ctx, std::string(kName), args->path, std::move(command), "No differences.", HookReach::Index);
  auto result = co_await std::move(result_step);
  co_return result;
}

// Marked read-only and idempotent, although git may rewrite the index, as noted above.
void git_diff_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<DiffArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &git_diff_call,
  });
}

}  // namespace git
}  // namespace quorvel::tools
