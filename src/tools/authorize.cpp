#include "tools/authorize.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "common/utf.hpp"

namespace quorvel::tools {

namespace {

enum class Gate { Allow, Ask, Refuse };

Gate decide(PermissionProfile profile, Risk risk, bool outside) {
  if (profile == PermissionProfile::FullAccess) return Gate::Allow;
  if (risk == Risk::Read) return outside ? Gate::Ask : Gate::Allow;
  // Only the developer profile may write; a read-only device cannot even approve a write.
  if (profile != PermissionProfile::Developer) return Gate::Refuse;
  if (risk == Risk::Write) return outside ? Gate::Ask : Gate::Allow;
  return Gate::Ask;
}

Expected<void, ToolError> settle(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::Approved: return {};
    case ApprovalOutcome::Rejected: return unexpected(ToolError::rejected());
    case ApprovalOutcome::TimedOut: return unexpected(ToolError::timed_out());
    case ApprovalOutcome::Unavailable: return unexpected(ToolError::unavailable());
  }
  return unexpected(ToolError::rejected());
}

/// Characters that change how the rest of a line is shown, or hide where it breaks, rather than
/// showing themselves.
bool is_deceptive(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0 controls, DEL and C1 controls
  switch (c) {
    case 0x061C:  // Arabic letter mark
    case 0x200B:  // zero width space
    case 0x200C:  // zero width non-joiner
    case 0x200D:  // zero width joiner
    case 0x200E:  // left-to-right mark
    case 0x200F:  // right-to-left mark
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0x2060:  // word joiner
    case 0xFEFF:  // zero width no-break space
      return true;
    default: break;
  }
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);  // embeddings, overrides, isolates
}

}  // namespace

bool allowed_without_asking(PermissionProfile profile, Risk risk, bool outside) {
  return decide(profile, risk, outside) == Gate::Allow;
}

std::string visible_summary(std::string_view summary) {
  std::string shown;
  shown.reserve(summary.size());
  std::size_t i = 0;
  while (i < summary.size()) {
    const common::Utf8Step step = common::decode_utf8_step(summary, i);
    if (!step.valid || !is_deceptive(step.scalar)) {
      // Ill-formed bytes stay for the lossy conversion where the text enters JSON.
      shown.append(summary.substr(i, step.length));
    } else if (step.scalar == '\n') {
      shown.append("\\n");
    } else if (step.scalar == '\r') {
      shown.append("\\r");
    } else if (step.scalar == '\t') {
      shown.append("\\t");
    } else {
      shown.append(fmt::format("\\u{{{:X}}}", static_cast<std::uint32_t>(step.scalar)));
    }
    i += step.length;
  }
  return shown;
}

bool refused_by_profile(const ToolContext& ctx, Risk risk) {
  const PermissionProfile profile = ctx.policy ? ctx.policy->profile : PolicySnapshot{}.profile;
  return decide(profile, risk, false) == Gate::Refuse && decide(profile, risk, true) == Gate::Refuse;
}

asio::awaitable<Expected<void, ToolError>> authorize_action(const ToolContext& ctx, std::string tool,
                                                            SummaryBuilder summary, Risk risk, bool outside) {
  const PermissionProfile profile = ctx.policy ? ctx.policy->profile : PolicySnapshot{}.profile;
  switch (decide(profile, risk, outside)) {
    case Gate::Allow: co_return Expected<void, ToolError>{};
    case Gate::Refuse: co_return unexpected(ToolError::refused());
    case Gate::Ask: break;
  }
  // Without an approver there is no channel to ask through.
  std::shared_ptr<Approver> approver = ctx.approver;
  if (!approver) co_return unexpected(ToolError::unavailable());
  // The user sees the summary with its hidden characters made visible; the action itself uses
  // the path or command unchanged.
  ApprovalRequest request{std::move(tool), summary ? visible_summary(summary()) : std::string(), risk};
  const ApprovalOutcome outcome = co_await approver->request_approval(std::move(request));
  co_return settle(outcome);
}

asio::awaitable<Expected<void, ToolError>> authorize(const ToolContext& ctx, std::string tool, std::string verb,
                                                     policy::ResolvedPath path, Risk risk) {
  const bool outside = !path.inside_workspace;
  SummaryBuilder summary = [verb = std::move(verb), path = std::move(path)] {
    return fmt::format("{} {}", verb, path.display());
  };
  auto result = co_await authorize_action(ctx, std::move(tool), std::move(summary), risk, outside);
  co_return result;
}

Expected<policy::ResolvedPath, ToolError> resolve_tool_path(const ToolContext& ctx,
                                                            const std::optional<std::string>& path) {
  static const std::vector<std::filesystem::path> kNoRoots;
  const auto& roots = ctx.policy ? ctx.policy->roots : kNoRoots;
  std::string_view text;
  if (path) {
    text = *path;
  } else if (!roots.empty()) {
    text = roots.front().native();
  } else {
    return unexpected(ToolError::invalid_arguments("`path` is required because no workspace root is configured"));
  }
  auto resolved = policy::resolve_path(roots, text);
  if (!resolved) return unexpected(ToolError::path(std::move(resolved.error())));
  return std::move(*resolved);
}

}  // namespace quorvel::tools
