/*
 * The git_show tool: its arguments are parsed into ShowArgs, and the RecordSpec below gives their
 * names, descriptions and defaults to both the parser and the input schema. show_command turns
 * them into git's arguments, and the handler passes those to run_reading_tool with no hook reach.
 * The definition registers that handler as read-only and idempotent.
 */
#include "tools/git/show.hpp"

#include "tools/args.hpp"
#include "tools/git/history.hpp"
#include "tools/git/path_args.hpp"
#include "tools/git/ref.hpp"

namespace quorvel::tools {
namespace git {
namespace {

struct ShowArgs {
  std::optional<std::string> path;
  std::optional<std::string> revision;
  bool stat = false;
};

Expected<std::vector<std::string>, ToolError> show_command(const ShowArgs& args);

}  // namespace
}  // namespace git

template <>
struct RecordSpec<git::ShowArgs> {
  static constexpr std::string_view name = "ShowArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using git::ShowArgs;
    return std::make_tuple(
        field("path", &ShowArgs::path, git::kRepositoryPathDescription).with_default(),
        field("revision", &ShowArgs::revision, "Commit to show, such as `HEAD` or a hash. Defaults to `HEAD`.")
            .with_default(),
        field("stat", &ShowArgs::stat, "Show only the changed-file summary. Defaults to false.").with_default());
  }
};

namespace git {
namespace {

constexpr std::string_view kName = "git_show";
constexpr std::string_view kTitle = "Git show";
constexpr std::string_view kDescription =
    "Show one commit: message, author, date and its diff (or a summary with stat).";

Expected<std::vector<std::string>, ToolError> show_command(const ShowArgs& args) {
  // A missing revision becomes `HEAD`; a revision validate_git_ref refuses ends the call before
  // any git run.
  auto revision = validate_git_ref(args.revision.value_or("HEAD"), "revision");
  if (!revision) return unexpected(std::move(revision.error()));
  // --no-ext-diff keeps git from starting a diff program the repository configures, and --no-color
  // keeps escape codes out of the output.
  std::vector<std::string> command = {"show", "--no-color", "--no-ext-diff"};
  if (args.stat) command.emplace_back("--stat");
  command.push_back(std::move(*revision));
  // The trailing `--` makes git read the revision as a revision even where a file has that name;
  // no path follows it.
  command.emplace_back("--");
  return command;
}

}  // namespace

asio::awaitable<ToolCallResult> git_show_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<ShowArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  GitCommand command = show_command(*args);
  // HookReach::None: showing a commit only reads history, so the look judges no hooks.
  auto result_step = run_reading_tool(ctx, std::string(kName), args->path, std::move(command), "", HookReach::None);
  auto result = co_await std::move(result_step);
  co_return result;
}

void git_show_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<ShowArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &git_show_call,
  });
}

}  // namespace git
}  // namespace quorvel::tools
