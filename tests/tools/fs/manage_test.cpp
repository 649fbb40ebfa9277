/*
 * Tests the copy and move tools and the refusals they share. Each handler is driven through
 * call_tool on a two-thread runtime, and the checks cover the reply text, the files left on disk
 * and the approval requests a RecordingApprover saw. Developer contexts with a workspace root let
 * paths inside it pass unasked and send outside paths to the approver. FullAccess contexts are
 * used where no approver is given. TempDir builds each tree, and contents_of, name_taken and
 * count_entries read the results back.
 */
#include "tools/fs/manage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "manage_test_support.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/fs/copy.hpp"
#include "tools/fs/delete.hpp"
#include "tools/fs/mkdir.hpp"
#include "tools/fs/move.hpp"

namespace quorvel::tools::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_support;
using test::RecordingApprover;
using test::TempDir;

// The display text every rejected approval is expected to produce.
const std::string kRejected = "the user rejected this action; do not retry it unless the user asks";

using Handler = asio::awaitable<ToolCallResult> (*)(const ToolContext&, json);

// Counts only the immediate children of folder, without recursing. This is enough to show that no
// link entries were copied and that an existing folder stayed empty.
std::size_t count_entries(const stdfs::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(folder)) ++count;
  return count;
}

// The source holds three regular files, one empty folder, a link to a file and a link to a folder
// outside the source. Relative paths resolve against ws.
TEST(FsCopy, CopiesATreeCountingFilesAndLeavingLinksOut) {
  TempDir tmp;
  const auto ws = tmp.dir("ws");
  tmp.file("ws/src/a.txt", "A");
  tmp.file("ws/src/sub/b.txt", "B");
  tmp.file("ws/src/sub/deeper/c.txt", "C");
  tmp.dir("ws/src/empty");
  stdfs::create_symlink("a.txt", ws / "src/link-to-file");
  stdfs::create_symlink(tmp.dir("elsewhere"), ws / "src/sub/link-to-folder");
  tmp.file("elsewhere/not-copied.txt", "x");
  common::Runtime runtime(2);
  const auto context = test::make_tool_context(PermissionProfile::Developer, {ws});

  // Three missing levels above the destination are created first.
  auto reply = call_tool(runtime, &fs_copy_call, context, {{"source", "src"}, {"destination", "x/y/z/copy"}});
  ASSERT_TRUE(reply.ok) << reply.text;
  const auto copy = ws / "x/y/z/copy";
  // "3 files" counts regular files only; folders and links are not counted.
  EXPECT_EQ(reply.text, fmt::format("Copied {} to {} (3 files)", (ws / "src").native(), copy.native()));
  EXPECT_EQ(contents_of(copy / "a.txt"), "A");
  EXPECT_EQ(contents_of(copy / "sub/b.txt"), "B");
  EXPECT_EQ(contents_of(copy / "sub/deeper/c.txt"), "C");
  EXPECT_TRUE(stdfs::is_directory(copy / "empty"));
  // Links are neither recreated nor followed, so not-copied.txt under elsewhere never appears in
  // the copy.
  EXPECT_FALSE(name_taken(copy / "link-to-file"));
  EXPECT_FALSE(name_taken(copy / "sub/link-to-folder"));
  EXPECT_EQ(count_entries(copy), 3u);  // a.txt, sub, empty
  EXPECT_TRUE(stdfs::is_symlink(ws / "src/link-to-file")) << "the source is left as it was";

  // An empty folder copies and reports 0 files.
  reply = call_tool(runtime, &fs_copy_call, context, {{"source", "src/empty"}, {"destination", "empty-copy"}});
  EXPECT_EQ(reply.text,
            fmt::format("Copied {} to {} (0 files)", (ws / "src/empty").native(), (ws / "empty-copy").native()));

  // One file: "files" even for one; an existing file is kept without overwrite and replaced with it.
  reply = call_tool(runtime, &fs_copy_call, context, {{"source", "src/a.txt"}, {"destination", "one.txt"}});
  EXPECT_EQ(reply.text,
            fmt::format("Copied {} to {} (1 files)", (ws / "src/a.txt").native(), (ws / "one.txt").native()));
  // The source gets new contents, so a later successful overwrite can be told apart from the first
  // copy.
  tmp.file("ws/src/a.txt", "A2");
  reply = call_tool(runtime, &fs_copy_call, context, {{"source", "src/a.txt"}, {"destination", "one.txt"}});
  EXPECT_EQ(reply.text, fmt::format("{} already exists; set overwrite to replace it", (ws / "one.txt").native()));
  // The refused copy leaves the destination as it was.
  EXPECT_EQ(contents_of(ws / "one.txt"), "A");
  reply = call_tool(runtime, &fs_copy_call, context,
                    {{"source", "src/a.txt"}, {"destination", "one.txt"}, {"overwrite", true}});
  EXPECT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(contents_of(ws / "one.txt"), "A2");
}

// 10000 empty files are made with raw open calls. FullAccess has no workspace roots, and these
// absolute temporary paths go through with no approver.
TEST(FsCopy, StopsAfterTenThousandEntriesLeavingThePartialCopy) {
  TempDir tmp;
  const auto source = tmp.dir("many");
  const auto create = [&](int i) {
    const int fd = ::open((source / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  for (int i = 0; i < 10000; ++i) create(i);
  common::Runtime runtime(2);
  const auto context = test::make_tool_context(PermissionProfile::FullAccess);

  auto reply = call_tool(runtime, &fs_copy_call, context,
                         {{"source", source.native()}, {"destination", (tmp / "all").native()}});
  // Exactly 10000 entries still copy in full.
  EXPECT_EQ(reply.text, fmt::format("Copied {} to {} (10000 files)", source.native(), (tmp / "all").native()));

  // A 10001st file makes the copy fail with the stop message. The copy is not rolled back, so the
  // 10000 entries already copied stay in partial.
  create(10000);
  reply = call_tool(runtime, &fs_copy_call, context,
                    {{"source", source.native()}, {"destination", (tmp / "partial").native()}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "stopped after 10000 entries; copy smaller directories");
  EXPECT_EQ(count_entries(tmp / "partial"), 10000u) << "what was copied stays";
}

// Both tools refuse the same destinations; the checks on the paths themselves come before any
// approval, the checks on the destination after both.
TEST(FsTransfer, RefusesDestinationsThatWouldBeClobbered) {
  TempDir tmp;
  const auto src = tmp.file("src/a.txt", "A").parent_path();
  tmp.file("src/sub/b.txt", "B");
  const auto existing_dir = tmp.dir("existing-dir");
  const auto existing_file = tmp.file("existing.txt", "keep");
  struct Case {
    json arguments;
    std::string error;
    std::size_t approvals;
  };
  // Each case carries its expected error and the number of approval requests. Path-level refusals
  // (destination equal to or under the source, missing source) end with 0 requests. Refusals about
  // what stands at the destination come after both source and destination were approved, so 2. An
  // existing directory is refused even with overwrite.
  const std::vector<Case> cases = {
      {{{"source", src.native()}, {"destination", src.native()}}, "the destination is inside the source", 0},
      {{{"source", src.native()}, {"destination", (src / "sub/new").native()}},
       "the destination is inside the source",
       0},
      {{{"source", (tmp / "missing").native()}, {"destination", (tmp / "new").native()}},
       fmt::format("{} does not exist", (tmp / "missing").native()),
       0},
      {{{"source", (src / "a.txt").native()}, {"destination", existing_dir.native()}, {"overwrite", true}},
       fmt::format("{} is an existing directory; choose a new name or delete it first", existing_dir.native()),
       2},
      {{{"source", src.native()}, {"destination", existing_dir.native()}},
       fmt::format("{} is an existing directory; choose a new name or delete it first", existing_dir.native()),
       2},
      {{{"source", (src / "a.txt").native()}, {"destination", existing_file.native()}},
       fmt::format("{} already exists; set overwrite to replace it", existing_file.native()),
       2},
  };
  common::Runtime runtime(2);
  // Each case runs against both handlers with a fresh approver. After all cases for a handler, the
  // checks confirm that no file was changed.
  for (const auto& [name, handler] :
       {std::pair<const char*, Handler>{"fs_copy", &fs_copy_call}, {"fs_move", &fs_move_call}}) {
    for (const auto& c : cases) {
      // Nothing here lies inside the workspace, so the developer profile asks for every path.
      auto approver = std::make_shared<RecordingApprover>(ApprovalOutcome::Approved);
      const auto context = test::make_tool_context(PermissionProfile::Developer, {tmp.dir("ws")}, approver);
      const auto reply = call_tool(runtime, handler, context, c.arguments);
      EXPECT_FALSE(reply.ok) << name << " " << c.arguments;
      EXPECT_EQ(reply.text, c.error) << name << " " << c.arguments;
      EXPECT_EQ(approver->requests().size(), c.approvals) << name << " " << c.arguments;
    }
    EXPECT_EQ(contents_of(src / "a.txt"), "A");
    EXPECT_EQ(contents_of(src / "sub/b.txt"), "B");
    EXPECT_EQ(count_entries(existing_dir), 0u);
    EXPECT_EQ(contents_of(existing_file), "keep");
  }
}

// The approver is scripted to reject the first request and approve every later one.
TEST(FsTransfer, AsksForTheSourceThenTheDestination) {
  TempDir tmp;
  const auto source = tmp.file("a.txt", "A");
  const auto destination = tmp / "b.txt";
  common::Runtime runtime(2);
  for (const auto& [name, handler, verb] :
       {std::tuple<std::string, Handler, std::string>{"fs_copy", &fs_copy_call, "Copy"},
        {"fs_move", &fs_move_call, "Move"}}) {
    auto approver = std::make_shared<RecordingApprover>(ApprovalOutcome::Approved);
    approver->script({ApprovalOutcome::Rejected});
    const auto context = test::make_tool_context(PermissionProfile::Developer, {tmp.dir("ws")}, approver);
    const json arguments = {{"source", source.native()}, {"destination", destination.native()}};

    auto reply = call_tool(runtime, handler, context, arguments);
    EXPECT_EQ(reply.text, kRejected);
    // Rejecting the source ends the call before the destination is asked about.
    ASSERT_EQ(approver->requests().size(), 1u) << "a refused source ends the call";

    reply = call_tool(runtime, handler, context, arguments);
    ASSERT_TRUE(reply.ok) << reply.text;
    // The second call asks twice. First comes the source, with the tool's verb in the summary,
    // then the destination as "Write to". Both carry Risk::Write.
    const auto requests = approver->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].tool, name);
    EXPECT_EQ(requests[1].summary, verb + " " + source.native());
    EXPECT_EQ(requests[1].risk, Risk::Write);
    EXPECT_EQ(requests[2].tool, name);
    EXPECT_EQ(requests[2].summary, "Write to " + destination.native());
    EXPECT_EQ(requests[2].risk, Risk::Write);
    if (name == "fs_move") {
      EXPECT_FALSE(name_taken(source));
    }
    // Restores a.txt and clears b.txt so the next handler starts from the same state.
    stdfs::remove(destination);
    tmp.file("a.txt", "A");
  }
}

// The path policy follows a dangling link to where it points, so the gate is asked about that
// place; below the policy, a link standing at the destination is a taken name and is replaced
// itself, never written through.
TEST(FsTransfer, ADanglingLinkDestinationNeverCreatesAFileAtItsTarget) {
  // The link sits inside ws but points at target.txt in a folder outside it, so the policy's
  // resolved destination is outside the workspace.
  TempDir tmp;
  const auto ws = tmp.dir("ws");
  const auto source = tmp.file("ws/a.txt", "A");
  const auto target = tmp.dir("outside") / "target.txt";
  const auto link = ws / "dangling";
  stdfs::create_symlink(target, link);
  common::Runtime runtime(2);

  for (Handler handler : {&fs_copy_call, &fs_move_call}) {
    auto approver = std::make_shared<RecordingApprover>(ApprovalOutcome::Rejected);
    const auto context = test::make_tool_context(PermissionProfile::Developer, {ws}, approver);
    const auto reply = call_tool(runtime, handler, context, {{"source", "a.txt"}, {"destination", "dangling"}});
    EXPECT_EQ(reply.text, kRejected);
    ASSERT_EQ(approver->requests().size(), 1u);
    EXPECT_EQ(approver->requests()[0].summary, "Write to " + target.native());
  }
  // With both handlers rejected, nothing was created at the link's target.
  EXPECT_TRUE(stdfs::is_empty(target.parent_path()));
}

// Moving a folder creates the missing parents new and parent, and leaves no trace under the old
// name.
TEST(FsMove, RenamesFilesAndFoldersAndReplacesOnlyWithOverwrite) {
  TempDir tmp;
  const auto ws = tmp.dir("ws");
  tmp.file("ws/folder/inner.txt", "inner");
  tmp.file("ws/a.txt", "A");
  tmp.file("ws/b.txt", "B");
  common::Runtime runtime(2);
  const auto context = test::make_tool_context(PermissionProfile::Developer, {ws});

  auto reply = call_tool(runtime, &fs_move_call, context, {{"source", "folder"}, {"destination", "new/parent/moved"}});
  EXPECT_EQ(reply.text, fmt::format("Moved {} to {}", (ws / "folder").native(), (ws / "new/parent/moved").native()));
  EXPECT_EQ(contents_of(ws / "new/parent/moved/inner.txt"), "inner");
  EXPECT_FALSE(name_taken(ws / "folder"));

  // Without overwrite, moving onto an existing file fails and leaves both files untouched.
  reply = call_tool(runtime, &fs_move_call, context, {{"source", "a.txt"}, {"destination", "b.txt"}});
  EXPECT_EQ(reply.text, fmt::format("{} already exists; set overwrite to replace it", (ws / "b.txt").native()));
  EXPECT_EQ(contents_of(ws / "a.txt"), "A");
  EXPECT_EQ(contents_of(ws / "b.txt"), "B");
  // With overwrite, b.txt takes a.txt's contents and a.txt no longer exists.
  reply =
      call_tool(runtime, &fs_move_call, context, {{"source", "a.txt"}, {"destination", "b.txt"}, {"overwrite", true}});
  EXPECT_TRUE(reply.ok) << reply.text;
  EXPECT_FALSE(name_taken(ws / "a.txt"));
  EXPECT_EQ(contents_of(ws / "b.txt"), "A");
}

TEST(FsMove, AMoveAcrossFileSystemsCarriesTheWholeSentence) {
  TempDir tmp;
  struct stat shm {
  }, here{};
  // The test needs /dev/shm to be writable and on a different device (st_dev) from the temporary
  // folder. Otherwise the rename would not cross file systems and the test skips.
  if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0 || ::stat(tmp.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "needs a writable /dev/shm on another file system than the temporary folder";
  }
  // The process id keeps the name in /dev/shm apart from other runs.
  const stdfs::path source = stdfs::path("/dev/shm") / ("quorvel-move-" + std::to_string(::getpid()));
  { std::ofstream(source) << "stays"; }
  const auto destination = tmp / "moved.txt";
  common::Runtime runtime(2);
  const auto context = test::make_tool_context(PermissionProfile::FullAccess);
  const auto reply =
      call_tool(runtime, &fs_move_call, context, {{"source", source.native()}, {"destination", destination.native()}});
  // The source is read and removed before any expectation, so /dev/shm is cleaned even when a
  // check fails.
  const std::string left = contents_of(source);
  stdfs::remove(source);
  // The reply holds the OS error for a cross-device rename followed by the advice to copy and then
  // delete. The source keeps its contents, and no destination is created.
  EXPECT_EQ(reply.text,
            fmt::format("cannot move {} to {}: Invalid cross-device link (os error 18). Moving across drives is not "
                        "supported; copy with fs_copy and then delete the source with fs_delete.",
                        source.native(), destination.native()));
  EXPECT_EQ(left, "stays");
  EXPECT_FALSE(name_taken(destination));
}

}  // namespace
}  // namespace quorvel::tools::fs
