/*
 * Implements git_log. The handler parses the arguments into LogArgs, and log_command turns them
 * into a one-line-per-commit git log invocation with a bounded count, an optional checked revision
 * and a path filter after "--". run_reading_tool resolves the folder, runs the command with no
 * hooks and replaces an empty listing with "No commits.". git_log_definition registers the handler
 * with a schema derived from LogArgs' record spec.
 */
#include "tools/git/log.hpp"

#include <algorithm>

#include "tools/args.hpp"
#include "tools/git/history.hpp"
#include "tools/git/path_args.hpp"
#include "tools/git/ref.hpp"

namespace quorvel::tools {
namespace git {
namespace {

inline constexpr std::uint32_t kLogDefaultCount = 20;
inline constexpr std::uint32_t kLogMaxCount = 200;

struct LogArgs {
  std::optional<std::string> path;
  std::optional<std::uint32_t> max_count;
  std::optional<std::string> revision;
  std::vector<std::string> paths;
};

/// git's arguments for the call, or the revision's refusal.
Expected<std::vector<std::string>, ToolError> log_command(const LogArgs& args);

}  // namespace
}  // namespace git

// Every field is given a default, so a call may leave out any of them.
template <>
struct RecordSpec<git::LogArgs> {
  static constexpr std::string_view name = "LogArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using git::LogArgs;
    return std::make_tuple(
        field("path", &LogArgs::path, git::kRepositoryPathDescription).with_default(),
        field("max_count", &LogArgs::max_count, "Number of commits, from 1 to 200. Defaults to 20.").with_default(),
        field("revision", &LogArgs::revision, "Revision or range to list, such as `main` or `v1.0..HEAD`.")
            .with_default(),
        field("paths", &LogArgs::paths, "Only commits that touch these paths.").with_default());
  }
};

namespace git {
namespace {

constexpr std::string_view kName = "git_log";
constexpr std::string_view kTitle = "Git log";
constexpr std::string_view kDescription =
    "List commits with short hash, date, author, subject and refs, newest first. Filter by revision range or "
    "paths.";

Expected<std::vector<std::string>, ToolError> log_command(const LogArgs& args) {
  // Out-of-range counts are pulled in rather than refused: 0 becomes 1, 500 becomes 200, and no
  // count gives 20.
  const std::uint32_t count = std::clamp<std::uint32_t>(args.max_count.value_or(kLogDefaultCount), 1, kLogMaxCount);
  // Each commit prints as short hash, short date, author name, a colon, the subject and any ref
  // names; --no-color keeps escape codes out of the text.
  std::vector<std::string> command = {"log", "--no-color",         "--date=short", "--format=%h %ad %an: %s%d",
                                      "-n",  std::to_string(count)};
  // A refused revision comes back as the error, which run_reading_tool reports only after the
  // folder is settled.
  if (auto appended = append_revision_and_paths(command, args.revision, args.paths); !appended) {
    return unexpected(std::move(appended.error()));
  }
  return command;
}

}  // namespace

asio::awaitable<ToolCallResult> git_log_call(const ToolContext& ctx, json arguments) {
  // Bad arguments end the call before any folder is resolved or git is run.
  auto args = parse_args<LogArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  GitCommand command = log_command(*args);
  auto result_step =
      run_reading_tool(ctx, std::string(kName), args->path, std::move(command), "No commits.", HookReach::None);
  auto result = co_await std::move(result_step);
  co_return result;
}

void git_log_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<LogArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &git_log_call,
  });
}

}  // namespace git
}  // namespace quorvel::tools
