#pragma once
// Calls file tools the way the link does: a context whose single workspace root is a temporary
// folder, a recording approver, a checkpoint store, and a runtime to await the handler on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/runtime.hpp"
#include "fs_fixture.hpp"
#include "support/recording_approver.hpp"
#include "support/tool_context.hpp"
#include "tools/fs/checkpoint.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs::testing_support {

class FsToolTest : public ::testing::Test {
 protected:
  FsToolTest() { context = make_context(PermissionProfile::Developer); }

  /// A context over the same root, approver and checkpoint store, with another profile.
  ToolContext make_context(PermissionProfile profile) {
    ToolContext made = test::make_tool_context(profile, {dir.path()}, approver);
    made.checkpoints = store;
    return made;
  }

  ToolCallResult call(const ToolHandler& handler, json arguments) {
    return call_with(context, handler, std::move(arguments));
  }

  ToolCallResult call_with(const ToolContext& ctx, const ToolHandler& handler, json arguments) {
    return runtime.block_on(handler(ctx, std::move(arguments)));
  }

  /// The reply's text, or the error's text after "error: ".
  static std::string text(const ToolCallResult& result) {
    return result ? result->text : "error: " + result.error().text();
  }

  std::string file(const std::string& name) const { return (dir / name).string(); }

  TempDir dir;
  common::Runtime runtime{2};
  std::shared_ptr<test::RecordingApprover> approver =
      std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);
  std::shared_ptr<CheckpointStore> store = std::make_shared<CheckpointStore>();
  ToolContext context;
};

}  // namespace quorvel::tools::fs::testing_support
