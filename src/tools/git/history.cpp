#include "tools/git/history.hpp"

#include "tools/git/runner.hpp"

namespace quorvel::tools::git {

asio::awaitable<ToolCallResult> run_reading_tool(const ToolContext& ctx, std::string tool,
                                                 std::optional<std::string> path, CommandBuilder command,
                                                 std::string_view empty_text) {
  // The folder is authorised before the revision is checked, so a folder outside the workspace is
  // put to the user even when the revision then turns out to be invalid.
  auto dir = co_await resolve_git_dir(ctx, std::move(tool), std::move(path), false);
  if (!dir) co_return unexpected(std::move(dir.error()));
  auto args = command();
  if (!args) co_return unexpected(std::move(args.error()));
  // Only what the cut reply shows is kept while git writes.
  auto output = co_await run_git(dir->path, std::move(*args), GitCapture::cut(ctx.max_output_bytes));
  if (!output) co_return unexpected(std::move(output.error()));
  std::string text = std::move(output->out);
  if (text.empty()) text = std::string(empty_text);
  co_return ToolOutput{std::move(text), {}, std::nullopt};
}

}  // namespace quorvel::tools::git
