/*
 * Steps shared by the file tools. Path resolution runs on the blocking pool because the path
 * policy reads metadata. Each job captures its inputs by value (the snapshot pointer, a copy of
 * the roots or of the context, and the path text), so it stays valid after an abandoned call.
 * Without a policy, roots_of gives no roots and asks_user assumes the ReadOnly profile.
 */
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
  // A missing path text is resolved by resolve_tool_path to the first workspace root.
  auto job = [context, text = std::move(text)] { return resolve_tool_path(context, text); };
  auto resolving = run_blocking(std::move(job));
  auto resolved = co_await std::move(resolving);
  co_return resolved;
}

asio::awaitable<Expected<ApprovedPlace, ToolError>> note_on_pool(const ToolContext& context, std::string text) {
  // mutable, so text can be moved into note_place after resolve_path has read it.
  auto job = [roots = roots_of(context), text = std::move(text)]() mutable -> Expected<ApprovedPlace, ToolError> {
    auto resolved = policy::resolve_path(roots, text);
    if (!resolved) return unexpected(ToolError::path(std::move(resolved.error())));
    return note_place(std::move(text), std::move(*resolved));
  };
  auto noting = run_blocking(std::move(job));
  auto noted = co_await std::move(noting);
  co_return noted;
}

bool asks_user(const ToolContext& context, const ApprovedPlace& place, Risk risk) {
  const PermissionProfile profile = context.policy ? context.policy->profile : PermissionProfile::ReadOnly;
  // inside_workspace is negated because allowed_without_asking takes whether the place lies
  // outside the workspace.
  return !allowed_without_asking(profile, risk, !place.resolved.inside_workspace);
}

std::vector<std::filesystem::path> roots_of(const ToolContext& context) {
  return context.policy ? context.policy->roots : std::vector<std::filesystem::path>{};
}

}  // namespace quorvel::tools::fs
