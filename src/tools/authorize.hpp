#pragma once
// The gate every tool action passes: allowed, refused or put to the user, decided by the
// permission profile, the action's risk and whether it lies outside the workspace roots.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "policy/path_policy.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools {

/// Builds the one-line summary the user is shown; called only when the user is actually asked.
using SummaryBuilder = std::function<std::string()>;

/// The summary as the user is shown it, on the screen and through the relay: every character
/// that could make it read as something else (C0 and C1 controls, line and paragraph separators,
/// bidirectional controls, zero-width characters) is written as a visible escape, "\n" or
/// "\u{202E}". Everything else, other non-ASCII text included, is left as it is.
std::string visible_summary(std::string_view summary);

/// The gate. Full access allows everything; otherwise reads are allowed inside the workspace and
/// asked outside, writes likewise under the developer profile and refused under read-only, and
/// high-risk actions are always asked under developer and refused under read-only. An asked
/// action goes to the context's approver as {tool, summary, risk}; any answer but approval
/// fails with Rejected, TimedOut or Unavailable.
asio::awaitable<Expected<void, ToolError>> authorize_action(const ToolContext& ctx, std::string tool,
                                                            SummaryBuilder summary, Risk risk, bool outside);

/// Whether the profile refuses an action of this risk wherever it lies: a tool that needs work
/// (starting a program, say) to find out where its action lies says so before doing any.
bool refused_by_profile(const ToolContext& ctx, Risk risk);

/// Whether the gate lets an action through without asking anyone.
bool allowed_without_asking(PermissionProfile profile, Risk risk, bool outside);

/// The gate for an action on a resolved path: the summary is "{verb} {path}" with the path's
/// display form, and the action counts as outside when the path is not inside the workspace.
asio::awaitable<Expected<void, ToolError>> authorize(const ToolContext& ctx, std::string tool, std::string verb,
                                                     policy::ResolvedPath path, Risk risk);

/// A tool's optional path argument resolved against the context's roots. Absent, it is the
/// first root; absent without roots, an InvalidArguments error. Reads file metadata, so tools
/// call it from their blocking work.
Expected<policy::ResolvedPath, ToolError> resolve_tool_path(const ToolContext& ctx,
                                                            const std::optional<std::string>& path);

}  // namespace quorvel::tools
