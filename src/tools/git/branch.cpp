/*
 * Handles the git_branch tool: it parses BranchArgs and dispatches on the action to list, create
 * or switch_to. Each of these resolves the repository folder through resolve_git_dir with its own
 * flag and HookReach, then runs git with arguments built by the command helpers. Create and switch
 * check `name` with validate_git_ref before the folder is resolved, while create checks the start
 * point only after. Listing returns git's output, cut to the context's output budget; create and
 * switch reply with short texts of their own.
 */
#include "tools/git/branch.hpp"

#include <fmt/format.h>

#include "common/utf.hpp"
#include "tools/args.hpp"
#include "tools/git/path_args.hpp"
#include "tools/git/ref.hpp"
#include "tools/git/runner.hpp"

namespace quorvel::tools {
namespace git {
namespace {

enum class BranchAction : std::uint8_t { List, Create, Switch };

// `name` is required for create and switch. `start_point` is read only by create; list and switch
// ignore the fields they do not use.
struct BranchArgs {
  std::optional<std::string> path;
  BranchAction action = BranchAction::List;
  std::optional<std::string> name;
  std::optional<std::string> start_point;
};

/// git's arguments for the listing.
std::vector<std::string> branch_list_command();
/// git's arguments for creating `name` (validated), at `start_point` (validated) when given.
Expected<std::vector<std::string>, ToolError> branch_create_command(const std::string& name,
                                                                    const std::optional<std::string>& start_point);
/// git's arguments for switching to `name`.
std::vector<std::string> branch_switch_command(const std::string& name);

}  // namespace
}  // namespace git

template <>
struct EnumSpec<git::BranchAction> {
  static constexpr std::string_view name = "BranchAction";
  static constexpr std::string_view description = "What `git_branch` does.";
  static constexpr std::array values = {
      EnumValue<git::BranchAction>{git::BranchAction::List, "list", "List local branches."},
      EnumValue<git::BranchAction>{git::BranchAction::Create, "create", "Create a branch without switching to it."},
      EnumValue<git::BranchAction>{git::BranchAction::Switch, "switch", "Switch to an existing branch."},
  };
};

template <>
struct RecordSpec<git::BranchArgs> {
  static constexpr std::string_view name = "BranchArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using git::BranchArgs;
    return std::make_tuple(
        field("path", &BranchArgs::path, git::kRepositoryPathDescription).with_default(),
        // Absent means list, but the schema states no default.
        field("action", &BranchArgs::action, "`list` (default), `create` or `switch`.").with_hidden_default(),
        field("name", &BranchArgs::name, "Branch name, for create and switch.").with_default(),
        field("start_point", &BranchArgs::start_point, "Where a new branch starts. Defaults to the current commit.")
            .with_default());
  }
};

namespace git {
namespace {

// Used as the tool's registered name and passed to resolve_git_dir.
constexpr std::string_view kName = "git_branch";
constexpr std::string_view kTitle = "Git branches";
constexpr std::string_view kDescription =
    "List branches, create a branch, or switch to one. Switching keeps uncommitted changes and fails if they would "
    "be overwritten.";

// An absent name fails as invalid arguments; otherwise the result is whatever validate_git_ref
// returns for it, including its error.
Expected<std::string, ToolError> required_name(const std::optional<std::string>& name) {
  if (!name) return unexpected(ToolError::invalid_arguments("`name` is required"));
  return validate_git_ref(*name, "branch name");
}

asio::awaitable<ToolCallResult> list(const ToolContext& ctx, BranchArgs args) {
  // Unlike create and switch, list passes false and HookReach::None.
  auto dir_step = resolve_git_dir(ctx, std::string(kName), std::move(args.path), false, HookReach::None);
  auto dir = co_await std::move(dir_step);
  if (!dir) co_return unexpected(std::move(dir.error()));
  // GitCapture::cut keeps only the head and tail the reply needs, so a long branch list is cut to
  // ctx.max_output_bytes.
  auto output_step = run_git(*dir, branch_list_command(), GitCapture::cut(ctx.max_output_bytes));
  auto output = co_await std::move(output_step);
  if (!output) co_return unexpected(std::move(output.error()));
  co_return ToolOutput{std::move(output->out), {}, std::nullopt};
}

asio::awaitable<ToolCallResult> create(const ToolContext& ctx, BranchArgs args) {
  auto name = required_name(args.name);
  if (!name) co_return unexpected(std::move(name.error()));
  auto dir_step = resolve_git_dir(ctx, std::string(kName), std::move(args.path), true, HookReach::Refs);
  auto dir = co_await std::move(dir_step);
  if (!dir) co_return unexpected(std::move(dir.error()));
  // The start point is checked only once the folder was authorised.
  auto command = branch_create_command(*name, args.start_point);
  if (!command) co_return unexpected(std::move(command.error()));
  auto output_step = run_git(*dir, std::move(*command));
  auto output = co_await std::move(output_step);
  if (!output) co_return unexpected(std::move(output.error()));
  // The reply is built from the validated name, not from git's output.
  co_return ToolOutput{fmt::format("Created branch {}", *name), {}, std::nullopt};
}

asio::awaitable<ToolCallResult> switch_to(const ToolContext& ctx, BranchArgs args) {
  auto name = required_name(args.name);
  if (!name) co_return unexpected(std::move(name.error()));
  auto dir_step = resolve_git_dir(ctx, std::string(kName), std::move(args.path), true, HookReach::Any);
  auto dir = co_await std::move(dir_step);
  if (!dir) co_return unexpected(std::move(dir.error()));
  auto output_step = run_git(*dir, branch_switch_command(*name));
  auto output = co_await std::move(output_step);
  if (!output) co_return unexpected(std::move(output.error()));
  // git reports a switch on standard error; both streams are joined, output first.
  const std::string joined =
      fmt::format("{}\n{}", common::trim_white_space(output->out), common::trim_white_space(output->err));
  co_return ToolOutput{fmt::format("Switched to {}\n{}", *name, common::trim_white_space(joined)), {}, std::nullopt};
}

// -vv adds each branch's upstream and last commit to the list, and --no-color keeps escape codes
// out of the reply.
std::vector<std::string> branch_list_command() { return {"branch", "--list", "-vv", "--no-color"}; }

Expected<std::vector<std::string>, ToolError> branch_create_command(const std::string& name,
                                                                    const std::optional<std::string>& start_point) {
  // Without a start point, git creates the branch at the current commit.
  std::vector<std::string> command = {"branch", name};
  if (start_point) {
    auto start = validate_git_ref(*start_point, "start point");
    if (!start) return unexpected(std::move(start.error()));
    // The validated start point goes in, not the raw argument.
    command.push_back(std::move(*start));
  }
  return command;
}

std::vector<std::string> branch_switch_command(const std::string& name) { return {"switch", name}; }

}  // namespace

// Each case moves the parsed arguments into its handler. Switch breaks out so that the call after
// the switch handles it, and any value not listed reaches that same call.
asio::awaitable<ToolCallResult> git_branch_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<BranchArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  switch (args->action) {
    case BranchAction::List: {
      auto result_step = list(ctx, std::move(*args));
      auto result = co_await std::move(result_step);
      co_return result;
    }
    case BranchAction::Create: {
      auto result_step = create(ctx, std::move(*args));
      auto result = co_await std::move(result_step);
      co_return result;
    }
    case BranchAction::Switch: break;
  }
  auto result_step = switch_to(ctx, std::move(*args));
  auto result = co_await std::move(result_step);
  co_return result;
}

// Not idempotent: creating the same branch twice makes the second run fail in git.
void git_branch_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<BranchArgs>()),
      .annotations = {.read_only = false, .destructive = false, .idempotent = false, .open_world = false},
      .handler = &git_branch_call,
  });
}

}  // namespace git
}  // namespace quorvel::tools
