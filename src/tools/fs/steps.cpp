#include "tools/fs/steps.hpp"

#include "tools/authorize.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::fs {

asio::awaitable<Expected<policy::ResolvedPath, ToolError>> resolve_on_pool(const ToolContext& context,
                                                                           std::string text) {
  // The job owns what it reads: an abandoned call may end before the job does.
  auto snapshot = context.policy ? context.policy : std::make_shared<const PolicySnapshot>();
  auto job = [snapshot, text = std::move(text)]() -> Expected<policy::ResolvedPath, ToolError> {
    auto resolved = policy::resolve_path(snapshot->roots, text);
    if (!resolved) return unexpected(ToolError::path(std::move(resolved.error())));
    return std::move(*resolved);
  };
  auto resolving = run_blocking(std::move(job));
  auto resolved = co_await std::move(resolving);
  co_return resolved;
}

asio::awaitable<Expected<policy::ResolvedPath, ToolError>> resolve_on_pool(const ToolContext& context,
                                                                           std::optional<std::string> text) {
  auto job = [context, text = std::move(text)] { return resolve_tool_path(context, text); };
  auto resolving = run_blocking(std::move(job));
  auto resolved = co_await std::move(resolving);
  co_return resolved;
}

}  // namespace quorvel::tools::fs
