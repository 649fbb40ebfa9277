/*
 * Shared steps of the reading git tools: run_reading_tool resolves the folder, only then surfaces
 * a failed command, runs git once with its capture capped at the context's output budget, and
 * swaps an empty reply for the caller's text; append_revision_and_paths builds the
 * revision-and-paths tail of such a command.
 */
#include "tools/git/history.hpp"

#include "tools/git/ref.hpp"
#include "tools/git/runner.hpp"

namespace quorvel::tools::git {

asio::awaitable<ToolCallResult> run_reading_tool(const ToolContext& ctx, std::string tool,
                                                 std::optional<std::string> path, GitCommand command,
                                                 std::string_view empty_text, HookReach hooks) {
  auto dir_step = resolve_git_dir(ctx, std::move(tool), std::move(path), false, hooks);
  auto dir = co_await std::move(dir_step);
  if (!dir) co_return unexpected(std::move(dir.error()));
  if (!command) co_return unexpected(std::move(command.error()));
  // Only what the cut reply shows is kept while git writes.
  auto output_step = run_git(*dir, std::move(*command), GitCapture::cut(ctx.max_output_bytes));
  auto output = co_await std::move(output_step);
  if (!output) co_return unexpected(std::move(output.error()));
  std::string text = std::move(output->out);
  if (text.empty()) text = std::string(empty_text);
  co_return ToolOutput{std::move(text), {}, std::nullopt};
}

Expected<void, ToolError> append_revision_and_paths(std::vector<std::string>& command,
                                                    const std::optional<std::string>& revision,
                                                    const std::vector<std::string>& paths) {
  // On a refused revision nothing has been pushed yet, so the command is left as it was.
  if (revision) {
    auto checked = validate_git_ref(*revision, "revision");
    if (!checked) return unexpected(std::move(checked.error()));
    command.push_back(std::move(*checked));
  }
  // The separator is pushed even when there are no paths, so git never takes a path for a revision
  // or an option.
  command.emplace_back("--");
  command.insert(command.end(), paths.begin(), paths.end());
  return {};
}

}  // namespace quorvel::tools::git
