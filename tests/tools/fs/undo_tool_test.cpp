/*
 * Exercises fs_undo against the checkpoints that fs_write and fs_edit leave in the fixture's
 * shared store. Each test changes files through the tools, then undoes and checks both the reply
 * and the file's contents. The reply is matched as a regular expression because it embeds a
 * timestamp. Undo without a path takes the newest checkpoint, while with a path it takes that
 * file's newest one out of turn. Refused, rejected and failed restores keep their checkpoint; the
 * store keeps at most 500 checkpoints, and a fresh store has no history.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tool_fixture.hpp"
#include "tools/fs/edit.hpp"
#include "tools/fs/undo.hpp"
#include "tools/fs/write.hpp"

namespace quorvel::tools::fs {
namespace {

using namespace testing_support;
using ::testing::MatchesRegex;

// Matches the reply's UTC time: a four-digit year, then two-digit month, day, hours, minutes and
// seconds, ending in Z.
constexpr const char* kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

// Backslash-escapes regex metacharacters so that paths and fixed text match literally: "a.txt"
// becomes "a\.txt".
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(R"(.^$|()[]{}*+?\)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class FsUndo : public FsToolTest {
 protected:
  void write(const std::string& name, const std::string& content) {
    // A fatal assertion inside this void helper ends only the helper, not the calling test.
    ASSERT_TRUE(call(fs_write_call, {{"path", file(name)}, {"content", content}})) << name;
  }
  std::string undo(json arguments = json::object()) { return text(call(fs_undo_call, std::move(arguments))); }
  // Builds the expected reply pattern: the verb, the path, "to its state before" plus the tool
  // name, the time, and the checkpoints left. Only kTime stays unescaped.
  std::string undone(const std::string& verb, const std::string& name, const std::string& op, int remaining) {
    return escaped(verb + " " + file(name) + " to its state before " + op + " at ") + kTime +
           escaped(". " + std::to_string(remaining) + " checkpoints remain.");
  }
};

// Three changes leave three checkpoints, and each undo pops the newest, so the counts fall 2, 1,
// 0. Undoing the creation removes the file.
TEST_F(FsUndo, StepsBackThroughWritesAndEdits) {
  write("f.txt", "one\n");  // created
  write("f.txt", "two\n");
  ASSERT_TRUE(call(fs_edit_call, {{"path", file("f.txt")}, {"edits", {{{"old_text", "two"}, {"new_text", "3"}}}}}));
  EXPECT_EQ(read_file(dir / "f.txt"), "3\n");

  EXPECT_THAT(undo(), MatchesRegex(undone("Restored", "f.txt", "fs_edit", 2)));
  EXPECT_EQ(read_file(dir / "f.txt"), "two\n");
  EXPECT_THAT(undo({{"path", "f.txt"}}), MatchesRegex(undone("Restored", "f.txt", "fs_write", 1)));
  EXPECT_EQ(read_file(dir / "f.txt"), "one\n");
  // Null arguments are accepted like an empty object.
  EXPECT_THAT(undo(json(nullptr)), MatchesRegex(undone("Removed (it did not exist before)", "f.txt", "fs_write", 0)));
  EXPECT_FALSE(std::filesystem::exists(dir / "f.txt"));
  // With the store empty, the unnamed and named forms give different errors.
  EXPECT_EQ(undo(), "error: no checkpoints exist in this session");
  EXPECT_EQ(undo({{"path", "f.txt"}}), "error: no checkpoint exists for " + file("f.txt"));
}

TEST_F(FsUndo, ANamedFileIsTakenOutOfTurn) {
  write("a.txt", "a1");
  write("b.txt", "b1");
  write("a.txt", "a2");
  write("b.txt", "b2");
  // Naming a.txt undoes its latest write even though b.txt's write is newer, leaving 3. The
  // following plain undo then takes b.txt's.
  EXPECT_THAT(undo({{"path", file("a.txt")}}), MatchesRegex(undone("Restored", "a.txt", "fs_write", 3)));
  EXPECT_EQ(read_file(dir / "a.txt"), "a1");
  EXPECT_THAT(undo(), MatchesRegex(undone("Restored", "b.txt", "fs_write", 2)));
  EXPECT_EQ(read_file(dir / "b.txt"), "b1");
}

TEST_F(FsUndo, ACreatedFileThatIsAlreadyGoneCountsAsRemoved) {
  write("gone.txt", "x");
  std::filesystem::remove(dir / "gone.txt");
  // Undoing a creation whose file has already been deleted still succeeds and reports it as
  // removed.
  EXPECT_THAT(undo(), MatchesRegex(undone("Removed (it did not exist before)", "gone.txt", "fs_write", 0)));
}

TEST_F(FsUndo, ARefusedRestorePutsTheRecordBackAsTheNewest) {
  write("a.txt", "a1");
  write("a.txt", "a2");
  write("b.txt", "b1");

  // Read-only refuses the restore; the record for a.txt goes back, now the newest.
  const ToolContext read_only = make_context(PermissionProfile::ReadOnly);
  EXPECT_EQ(text(call_with(read_only, fs_undo_call, {{"path", file("a.txt")}})),
            std::string("error: ") + std::string(kReadOnlyRefusal));
  EXPECT_EQ(read_file(dir / "a.txt"), "a2");
  // The refused undo put a.txt's record back, so the count stays 3. The next plain undo takes
  // a.txt, not b.txt, which was the newest before.
  EXPECT_EQ(store->count(), 3U);
  EXPECT_THAT(undo(), MatchesRegex(undone("Restored", "a.txt", "fs_write", 2)));
  EXPECT_EQ(read_file(dir / "a.txt"), "a1");

  // Outside the workspace the user is asked; a rejection also puts the record back.
  TempDir outside;
  const std::string away = (outside / "away.txt").string();
  write_file(away, "before");
  ASSERT_TRUE(call(fs_write_call, {{"path", away}, {"content", "after"}}));
  // Undoing outside the workspace asks with risk Write and the summary "Restore" plus the path.
  // After a rejection the file keeps "after" until an approved retry.
  approver->set_answer(ApprovalOutcome::Rejected);
  EXPECT_EQ(undo(), "error: the user rejected this action; do not retry it unless the user asks");
  EXPECT_EQ(read_file(away), "after");
  const auto asked = approver->requests().back();
  EXPECT_EQ(asked.tool, "fs_undo");
  EXPECT_EQ(asked.summary, "Restore " + away);
  EXPECT_EQ(asked.risk, Risk::Write);
  approver->set_answer(ApprovalOutcome::Approved);
  EXPECT_TRUE(undo().starts_with("Restored " + away));
  EXPECT_EQ(read_file(away), "before");
}

TEST_F(FsUndo, AFailedRestoreKeepsTheRecordForAnotherTry) {
  write("locked.txt", "original");
  write("locked.txt", "changed");
  ::chmod((dir / "locked.txt").c_str(), 0444);
  // Mode 0444 makes the replace fail with EACCES. The file is unchanged and both checkpoints
  // remain, so the same undo succeeds once write permission returns.
  EXPECT_EQ(undo(), "error: cannot replace " + file("locked.txt") + ": Permission denied (os error 13)");
  EXPECT_EQ(read_file(dir / "locked.txt"), "changed");
  EXPECT_EQ(store->count(), 2U);
  ::chmod((dir / "locked.txt").c_str(), 0644);
  EXPECT_THAT(undo(), MatchesRegex(undone("Restored", "locked.txt", "fs_write", 1)));
  EXPECT_EQ(read_file(dir / "locked.txt"), "original");

  // A created file that has become a folder cannot be removed; the record stays too.
  write("made.txt", "x");
  std::filesystem::remove(dir / "made.txt");
  std::filesystem::create_directory(dir / "made.txt");
  // The folder left in the file's place makes removal fail, and the creation's checkpoint stays
  // alongside locked.txt's first one.
  EXPECT_EQ(undo(), "error: cannot remove " + file("made.txt") + ": Is a directory (os error 21)");
  EXPECT_EQ(store->count(), 2U);
}

TEST_F(FsUndo, OnlyTheNewest500ChangesCanBeUndone) {
  // 501 writes against a cap of 500 evict the oldest checkpoint, the creation. So after 500 undos
  // the file holds "0" rather than being removed.
  for (int i = 0; i <= 500; ++i) write("n.txt", std::to_string(i));  // the first write creates the file
  EXPECT_EQ(store->count(), 500U);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(call(fs_undo_call, json::object())) << i;
  // The record of the creation was evicted: the file stays, with its first contents.
  EXPECT_EQ(read_file(dir / "n.txt"), "0");
  EXPECT_EQ(undo(), "error: no checkpoints exist in this session");
}

TEST_F(FsUndo, ANewStoreHasNoHistory) {
  write("f.txt", "x");
  // Replacing the context's store drops all history, while path and argument checks still run, as
  // the last two calls show.
  context.checkpoints = std::make_shared<CheckpointStore>();  // what a restart of the link does
  EXPECT_EQ(undo(), "error: no checkpoints exist in this session");
  EXPECT_EQ(undo({{"path", "f.txt"}}), "error: no checkpoint exists for " + file("f.txt"));
  EXPECT_EQ(undo({{"path", "a\\b:c"}}), "error: `a\\b:c` addresses an alternate data stream, which is not allowed");
  EXPECT_EQ(undo({{"file", "f.txt"}}), "error: invalid arguments: unknown field `file`, expected `path`");
}

}  // namespace
}  // namespace quorvel::tools::fs
