/*
 * Tests fs_delete, which moves a path to the desktop Trash after asking the user. The first two
 * tests end before anything is moved. They check that a workspace root is refused before any
 * approval request, that other paths raise exactly one High-risk request, that the Read-only
 * profile refuses without asking, and that a missing path is reported after the request. The tests
 * that really trash items run in a child process with its own HOME, and the parent then checks the
 * Trash folders and .trashinfo files on disk.
 */
#include "tools/fs/delete.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "manage_test_support.hpp"
#include "support/isolated_child.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"

namespace quorvel::tools::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_support;
using test::RecordingApprover;
using test::TempDir;

// The reply sent when the RecordingApprover rejects; the cases below expect it whenever a request
// was made.
const std::string kRejected = "the user rejected this action; do not retry it unless the user asks";

void write(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  // Binary mode writes the text byte for byte, and parent folders are created first so nested
  // paths can be written.
  std::ofstream(path, std::ios::binary) << text;
}

// These calls all end before anything is moved, so they run in this process.
TEST(FsDelete, RefusesAWorkspaceRootBeforeAskingAndAsksForEverythingElse) {
  TempDir tmp;
  const auto ws = tmp.dir("parent/ws");
  const auto file = tmp.file("parent/ws/file.txt", "x");
  struct Case {
    std::string path;
    std::string error;
    std::size_t approvals;
  };
  // ws and "." (resolved against the root) are refused with no request. A file in the root and a
  // parent of the root both go to the approver, which rejects them.
  const Case cases[] = {
      {ws.native(), "a workspace root cannot be deleted", 0},
      {".", "a workspace root cannot be deleted", 0},
      {"file.txt", kRejected, 1},
      {(tmp / "parent").native(), kRejected, 1},  // a parent of a root is put to the user
  };
  common::Runtime runtime(2);
  for (const auto& c : cases) {
    auto approver = std::make_shared<RecordingApprover>(ApprovalOutcome::Rejected);
    // A fresh approver and context for each case make requests().size() count only that call.
    const auto context = test::make_tool_context(PermissionProfile::Developer, {ws}, approver);
    const auto reply = call_tool(runtime, &fs_delete_call, context, {{"path", c.path}});
    EXPECT_FALSE(reply.ok) << c.path;
    EXPECT_EQ(reply.text, c.error) << c.path;
    EXPECT_EQ(approver->requests().size(), c.approvals) << c.path;
  }
  // No case removed the file.
  EXPECT_EQ(contents_of(file), "x");

  auto approver = std::make_shared<RecordingApprover>(ApprovalOutcome::Approved);
  // Under ReadOnly the refusal comes before any approval request, even with an approver that would
  // approve.
  const auto read_only = test::make_tool_context(PermissionProfile::ReadOnly, {ws}, approver);
  const auto reply = call_tool(runtime, &fs_delete_call, read_only, {{"path", "file.txt"}});
  EXPECT_EQ(reply.text,
            "The device is in the Read-only profile. The user can switch to the Developer profile from the Quorvel "
            "tray menu.");
  EXPECT_TRUE(approver->requests().empty());
  EXPECT_EQ(contents_of(file), "x");
}

TEST(FsDelete, AsksAboutAMissingPathAndThenSaysItDoesNotExist) {
  TempDir tmp;
  const auto ws = tmp.dir("ws");
  // The link points at a file that is never created.
  stdfs::create_symlink(ws / "gone.txt", ws / "dangling");
  common::Runtime runtime(2);
  for (const char* name : {"missing.txt", "dangling"}) {
    auto approver = std::make_shared<RecordingApprover>(ApprovalOutcome::Approved);
    const auto context = test::make_tool_context(PermissionProfile::Developer, {ws}, approver);
    const auto reply = call_tool(runtime, &fs_delete_call, context, {{"path", name}});
    // The dangling link is followed by the path policy: it is its target that is missing.
    const auto shown = std::string(name) == "dangling" ? ws / "gone.txt" : ws / name;
    EXPECT_EQ(reply.text, shown.native() + " does not exist");
    // Approval is asked before existence is checked: one request per name, with the resolved path
    // in its summary.
    ASSERT_EQ(approver->requests().size(), 1u);
    EXPECT_EQ(approver->requests()[0].tool, "fs_delete");
    EXPECT_EQ(approver->requests()[0].summary, "Move to the Recycle Bin: " + shown.native());
    EXPECT_EQ(approver->requests()[0].risk, Risk::High);
  }
  // The dangling link itself is untouched.
  EXPECT_TRUE(stdfs::is_symlink(ws / "dangling"));
}

// Reads the HOME handed to this child process through the variable named by kChildHomeVariable.
stdfs::path child_home() { return std::getenv(test::kChildHomeVariable); }

// GLib keeps the XDG folders it saw first, so the Trash work runs in a child with its own HOME;
// the parent then reads the Trash on disk.
TEST(FsDelete, MovesItemsToTheTrashWithTheirResolvedPaths) {
  // Parent side: runs this same test in a child, then inspects the Trash under the child's HOME.
  if (!test::in_isolated_child()) {
    TempDir scratch;
    const auto home = scratch / "home";
    const auto run = test::run_current_test_in_child(home);
    ASSERT_TRUE(run.passed()) << run.output;

    const auto ws = home / "ws";
    const auto trash = home / ".local/share/Trash";
    EXPECT_EQ(contents_of(trash / "files/note.txt"), "note");
    EXPECT_EQ(contents_of(trash / "files/folder/inner/deep.txt"), "deep");
    EXPECT_EQ(contents_of(trash / "files/target.txt"), "target");
    // Trashing "link" moved its target, target.txt, so the link itself remains and now dangles.
    EXPECT_TRUE(stdfs::is_symlink(ws / "link")) << "the link itself stays";
    for (const auto& [name, origin] : {std::pair{"note.txt", ws / "note.txt"}, std::pair{"folder", ws / "folder"},
                                       std::pair{"target.txt", ws / "target.txt"}}) {
      // The original path no longer exists after the move.
      EXPECT_FALSE(name_taken(origin)) << origin;
      const std::string info = contents_of(trash / "info" / (std::string(name) + ".trashinfo"));
      // Each .trashinfo records the origin in a Path= line. Wrapping the search in line feeds
      // requires the whole line to match, so a longer path cannot match by prefix.
      EXPECT_NE(info.find("\nPath=" + origin.native() + "\n"), std::string::npos) << info;
    }
    return;
  }
  const auto ws = child_home() / "ws";
  write(ws / "note.txt", "note");
  write(ws / "folder/inner/deep.txt", "deep");
  write(ws / "target.txt", "target");
  stdfs::create_symlink("target.txt", ws / "link");
  auto approver = std::make_shared<RecordingApprover>(ApprovalOutcome::Approved);
  const auto context = test::make_tool_context(PermissionProfile::Developer, {ws}, approver);
  common::Runtime runtime(2);

  struct Case {
    const char* path;
    stdfs::path resolved;
  };
  // link resolves to target.txt, so both the reply and the approval summary name the target.
  const Case cases[] = {{"note.txt", ws / "note.txt"}, {"folder", ws / "folder"}, {"link", ws / "target.txt"}};
  for (const auto& c : cases) {
    const auto reply = call_tool(runtime, &fs_delete_call, context, {{"path", c.path}});
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "Moved " + c.resolved.native() + " to the Recycle Bin");
    EXPECT_EQ(approver->requests().back().summary, "Move to the Recycle Bin: " + c.resolved.native());
  }
  // One approval per call, three in all.
  EXPECT_EQ(approver->requests().size(), 3u);
}

// Where no Trash can take the item the call fails and the item stays: nothing is deleted instead.
TEST(FsDelete, ReportsATrashFailureAndKeepsTheItem) {
  if (!test::in_isolated_child()) {
    TempDir scratch;
    struct stat shm {
    }, here{};
    // The test needs /dev/shm to exist, be writable and sit on a different device from the scratch
    // folder; otherwise it skips.
    if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0 ||
        ::stat(scratch.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
      GTEST_SKIP() << "needs a writable tmpfs at /dev/shm on another file system than the test's HOME";
    }
    // The pid in the name keeps concurrent runs apart.
    const stdfs::path item = stdfs::path("/dev/shm") / ("quorvel-delete-" + std::to_string(::getpid()));
    write(item, "stays");
    ::setenv("QUORVEL_TEST_TRASH_ITEM", item.c_str(), 1);
    const auto run = test::run_current_test_in_child(scratch / "home");
    ::unsetenv("QUORVEL_TEST_TRASH_ITEM");
    // The contents are read and the item removed before the ASSERT, so /dev/shm is cleaned even
    // when the child run fails.
    const std::string left = contents_of(item);
    stdfs::remove(item);
    ASSERT_TRUE(run.passed()) << run.output;
    EXPECT_EQ(left, "stays");
    return;
  }
  const stdfs::path item = std::getenv("QUORVEL_TEST_TRASH_ITEM");
  common::Runtime runtime(2);
  // The FullAccess profile is used here for a path outside any workspace.
  const auto context = test::make_tool_context(PermissionProfile::FullAccess);
  const auto reply = call_tool(runtime, &fs_delete_call, context, {{"path", item.native()}});
  EXPECT_FALSE(reply.ok);
  // The Trash error text from GLib is passed through after the item path.
  EXPECT_EQ(reply.text, "cannot move " + item.native() +
                            " to the Recycle Bin: Trashing on system internal mounts is not supported");
  EXPECT_TRUE(stdfs::exists(item));
}

}  // namespace
}  // namespace quorvel::tools::fs
