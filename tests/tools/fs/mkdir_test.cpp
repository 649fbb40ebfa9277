/*
 * Tests the mkdir tool by calling its handler through call_tool and checking the reply text, the
 * tree on disk and the requests a RecordingApprover records. It covers new, existing and blocked
 * paths inside a Developer workspace, approval for a folder outside the workspace, and refusal
 * under the ReadOnly profile.
 */
#include "tools/fs/mkdir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "manage_test_support.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"

namespace quorvel::tools::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_support;
using test::RecordingApprover;
using test::TempDir;

TEST(FsMkdir, CreatesMissingLevelsAndSaysWhenTheFolderExisted) {
  TempDir tmp;
  const auto ws = tmp.dir("ws");
  tmp.file("ws/file.txt", "x");
  struct Case {
    const char* path;
    bool ok;
    std::string reply;
  };
  // The cases run in order and build on each other. The first creates a/b/c with its missing
  // parents, and the next two find existing folders and still succeed. A file in the way fails
  // with the EEXIST text, and a path beneath a file fails with ENOTDIR; both errors carry the os
  // error number.
  const Case cases[] = {
      {"a/b/c", true, "Created " + (ws / "a/b/c").native()},
      {"a/b/c", true, "Already exists: " + (ws / "a/b/c").native()},
      {"a", true, "Already exists: " + (ws / "a").native()},
      {"file.txt", false, "cannot create directory " + (ws / "file.txt").native() + ": File exists (os error 17)"},
      {"file.txt/below", false,
       "cannot create directory " + (ws / "file.txt/below").native() + ": Not a directory (os error 20)"},
  };
  common::Runtime runtime(2);
  const auto context = test::make_tool_context(PermissionProfile::Developer, {ws});
  for (const auto& c : cases) {
    const auto reply = call_tool(runtime, &fs_mkdir_call, context, {{"path", c.path}});
    EXPECT_EQ(reply.ok, c.ok) << c.path;
    EXPECT_EQ(reply.text, c.reply) << c.path;
  }
  // The failed cases left the created folders and the file's contents unchanged.
  EXPECT_TRUE(stdfs::is_directory(ws / "a/b/c"));
  EXPECT_EQ(contents_of(ws / "file.txt"), "x");
}

TEST(FsMkdir, AsksOutsideTheWorkspaceEvenForAnExistingFolderAndRefusesUnderReadOnly) {
  TempDir tmp;
  const auto ws = tmp.dir("ws");
  const auto outside = tmp.dir("outside");
  common::Runtime runtime(2);

  // outside already exists but lies outside ws. The approver is still asked once, with a Create
  // directory summary and Risk::Write, before the reply says it already exists.
  auto approver = std::make_shared<RecordingApprover>(ApprovalOutcome::Approved);
  auto context = test::make_tool_context(PermissionProfile::Developer, {ws}, approver);
  auto reply = call_tool(runtime, &fs_mkdir_call, context, {{"path", outside.native()}});
  EXPECT_EQ(reply.text, "Already exists: " + outside.native());
  ASSERT_EQ(approver->requests().size(), 1u);
  EXPECT_EQ(approver->requests()[0].tool, "fs_mkdir");
  EXPECT_EQ(approver->requests()[0].summary, "Create directory " + outside.native());
  EXPECT_EQ(approver->requests()[0].risk, Risk::Write);

  // Under ReadOnly the call is refused with the profile message before any approval. The request
  // count stays at 1, and "new" is not created.
  context = test::make_tool_context(PermissionProfile::ReadOnly, {ws}, approver);
  reply = call_tool(runtime, &fs_mkdir_call, context, {{"path", "new"}});
  EXPECT_EQ(reply.text,
            "The device is in the Read-only profile. The user can switch to the Developer profile from the Quorvel "
            "tray menu.");
  EXPECT_FALSE(name_taken(ws / "new"));
  EXPECT_EQ(approver->requests().size(), 1u);
}

}  // namespace
}  // namespace quorvel::tools::fs
