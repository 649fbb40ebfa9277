#pragma once
// The steps the file tools share: resolving a path off the runtime's workers, and noting the
// place that an approval will be asked for.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "policy/path_policy.hpp"
#include "tools/fs/approved_place.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// Resolves the assistant's path text against the context's workspace roots on the blocking pool
/// (the path policy reads metadata). A refused path is the Path error.
asio::awaitable<Expected<policy::ResolvedPath, ToolError>> resolve_on_pool(const ToolContext& context,
                                                                           std::string text);

/// The same for an optional path argument: absent means the first workspace root (see
/// resolve_tool_path).
asio::awaitable<Expected<policy::ResolvedPath, ToolError>> resolve_on_pool(const ToolContext& context,
                                                                           std::optional<std::string> text);

/// Resolves the path text like resolve_on_pool and notes what stands there (note_place), so that
/// after an approval the tool can check it acts on the same place (reach_place).
asio::awaitable<Expected<ApprovedPlace, ToolError>> note_on_pool(const ToolContext& context, std::string text);

/// Whether the gate puts an action of `risk` on `place` to the user (so that a place found changed
/// afterwards is reported with the approval or without it).
bool asks_user(const ToolContext& context, const ApprovedPlace& place, Risk risk);

/// The roots the context's snapshot holds, for the blocking jobs that reach a place again.
std::vector<std::filesystem::path> roots_of(const ToolContext& context);

}  // namespace quorvel::tools::fs
