#pragma once
// A ToolContext for tests: a policy snapshot of the given profile and roots, an approver (by
// default one that answers Unavailable, as when no approval channel exists) and the standard
// limits. Fields can be changed afterwards; the checkpoint store is left empty.
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "support/recording_approver.hpp"
#include "tools/tool.hpp"

namespace quorvel::test {

inline tools::ToolContext make_tool_context(tools::PermissionProfile profile,
                                            std::vector<std::filesystem::path> roots = {},
                                            std::shared_ptr<tools::Approver> approver = nullptr) {
  tools::ToolContext context;
  context.policy = std::make_shared<const tools::PolicySnapshot>(tools::PolicySnapshot{std::move(roots), profile});
  context.approver =
      approver ? std::move(approver) : std::make_shared<RecordingApprover>(tools::ApprovalOutcome::Unavailable);
  return context;
}

}  // namespace quorvel::test
