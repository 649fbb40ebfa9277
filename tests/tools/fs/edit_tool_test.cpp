#include <pthread.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tool_fixture.hpp"
#include "tools/fs/edit.hpp"
#include "tools/fs/line_diff.hpp"
#include "tools/fs/undo.hpp"

namespace quorvel::tools::fs {
namespace {

using namespace testing_support;

json edit(std::string old_text, std::string new_text, bool replace_all = false) {
  json one{{"old_text", std::move(old_text)}, {"new_text", std::move(new_text)}};
  if (replace_all) one["replace_all"] = true;
  return one;
}

class FsEdit : public FsToolTest {
 protected:
  /// Edits f.txt, holding `before`, and returns the reply.
  std::string edit_file(const std::string& before, json edits, bool dry_run = false) {
    write_file(dir / "f.txt", before);
    json arguments{{"path", file("f.txt")}, {"edits", std::move(edits)}};
    if (dry_run) arguments["dry_run"] = true;
    return text(call(fs_edit_call, arguments));
  }
  std::string header() const { return "--- " + file("f.txt") + "\n+++ " + file("f.txt") + "\n"; }
  std::string after() const { return read_file(dir / "f.txt"); }
};

TEST_F(FsEdit, AppliesTheChangeAndAnswersWithTheDiff) {
  std::string before;
  for (int i = 1; i <= 9; ++i) before += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(edit_file(before, {edit("line 5\n", "five\nand a half\n")}),
            header() +
                "@@ -2,7 +2,8 @@\n line 2\n line 3\n line 4\n-line 5\n+five\n+and a half\n line 6\n line 7\n line 8\n"
                "\n[Applied.]");
  EXPECT_EQ(after(), "line 1\nline 2\nline 3\nline 4\nfive\nand a half\nline 6\nline 7\nline 8\nline 9\n");
  ASSERT_EQ(store->count(), 1U);
  EXPECT_EQ(store->take()->op, "fs_edit");
}

TEST_F(FsEdit, EditsApplyInOrderWithoutOverlapsAndEmptyNewTextDeletes) {
  EXPECT_EQ(edit_file("aaa b c\n", {edit("aa", "X"), edit("Xa", "Y"), edit(" c", "")}),
            header() + "@@ -1 +1 @@\n-aaa b c\n+Y b\n\n[Applied.]");
  EXPECT_EQ(after(), "Y b\n");
  EXPECT_EQ(edit_file("x.x.x\n", {edit(".", "-", true)}), header() + "@@ -1 +1 @@\n-x.x.x\n+x-x-x\n\n[Applied.]");
}

TEST_F(FsEdit, AllOrNothing) {
  struct Case {
    json edits;
    std::string error;
  } cases[] = {
      {json::array({edit("one", "1"), edit("absent", "x")}),
       "edit 2: `old_text` was not found. Read the file again with fs_read and copy the text exactly, including "
       "indentation. No edits were applied."},
      {json::array({edit("o", "0")}),
       "edit 1: `old_text` matches 2 places. Include more surrounding lines to make it unique, or set replace_all. "
       "No edits were applied."},
      {json::array({edit("one", "1"), edit("", "x")}), "invalid arguments: edit 2: `old_text` is empty"},
      {json::array({edit("one", "1"), json{{"old_text", "two"}}}), "invalid arguments: missing field `new_text`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_file("one\ntwo\n", c.edits), "error: " + c.error);
    EXPECT_EQ(after(), "one\ntwo\n");
  }
  EXPECT_EQ(store->count(), 0U);
  // No edits at all is refused before the path is even looked at.
  EXPECT_EQ(text(call(fs_edit_call, {{"path", "//server/share"}, {"edits", json::array()}})),
            "error: invalid arguments: `edits` must contain at least one edit");
}

TEST_F(FsEdit, NoChangeAndDryRunWriteAndRecordNothing) {
  EXPECT_EQ(edit_file("same\n", {edit("same", "same")}), "No changes: the replacements produce identical content.");
  EXPECT_EQ(edit_file("same\n", {edit("same", "other")}, true),
            header() + "@@ -1 +1 @@\n-same\n+other\n\n[Dry run: the file was not changed.]");
  EXPECT_EQ(after(), "same\n");
  EXPECT_EQ(store->count(), 0U);
}

TEST_F(FsEdit, LineEndingsFollowTheFile) {
  // Plain line feeds in old_text match a CRLF file, and the replacement is written with CRLF.
  // The reply's lines drop the carriage returns.
  EXPECT_EQ(edit_file("a\r\nb\r\nc\r\n", {edit("b\nc\n", "B\nC\n")}),
            header() + "@@ -1,3 +1,3 @@\n a\n-b\n-c\n+B\n+C\n\n[Applied.]");
  EXPECT_EQ(after(), "a\r\nB\r\nC\r\n");
  // CRLF pairs in old_text match an LF file.
  EXPECT_NE(edit_file("a\nb\n", {edit("a\r\nb", "x\r\ny")}).find("[Applied.]"), std::string::npos);
  EXPECT_EQ(after(), "x\ny\n");
  // A file counted as CRLF: old_text spanning a bare line feed does not match.
  EXPECT_TRUE(edit_file("a\r\nb\nc\r\n", {edit("b\nc", "x")}).starts_with("error: edit 1: `old_text` was not found."));
}

TEST_F(FsEdit, EncodingsRoundTrip) {
  // UTF-16 BE with CRLF: edited, the file stays UTF-16 BE with its mark and line endings.
  const std::string be_before("\xFE\xFF\0a\0\r\0\n\0b\0\r\0\n", 14);
  const std::string be_after("\xFE\xFF\0a\0\r\0\n\0\xE9\0\r\0\n", 14);
  EXPECT_EQ(edit_file(be_before, {edit("b\n", "\xC3\xA9\n")}),
            header() + "@@ -1,2 +1,2 @@\n a\n-b\n+\xC3\xA9\n\n[Applied.]");
  EXPECT_EQ(after(), be_after);
  EXPECT_TRUE(call(fs_undo_call, json::object()));
  EXPECT_EQ(after(), be_before);

  const std::string bom = "\xEF\xBB\xBF";
  edit_file(bom + "x\n", {edit("x", "y")});
  EXPECT_EQ(after(), bom + "y\n");
}

TEST_F(FsEdit, ALastLineWithoutLineFeedIsMarked) {
  EXPECT_EQ(edit_file("a\nb", {edit("b", "c")}),
            header() +
                "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"
                "\n[Applied.]");
  EXPECT_EQ(edit_file("one\ntwo\nthree\n", {edit("one\ntwo\nthree\n", "")}),
            header() + "@@ -1,3 +0,0 @@\n-one\n-two\n-three\n\n[Applied.]");
  EXPECT_EQ(after(), "");
}

TEST_F(FsEdit, ALongDiffIsCutAtALineWithinTheBudget) {
  std::string before;
  for (int i = 0; i < 2000; ++i) before += fmt::format("row {:04} of the file\n", i);
  const std::string reply = edit_file(before, {edit("row", "ROW", true)});
  ASSERT_TRUE(reply.ends_with("\n\n[Applied. The diff was truncated.]")) << reply.substr(reply.size() - 100);
  const std::string diff = reply.substr(0, reply.size() - std::string("\n[Applied. The diff was truncated.]").size());
  EXPECT_LE(diff.size(), 49152U - 256U);
  EXPECT_GT(diff.size(), 49152U - 256U - 30U) << "lines are added while they fit";
  EXPECT_TRUE(diff.ends_with(" of the file\n"));
  EXPECT_EQ(after().substr(0, 22), "ROW 0000 of the file\nR");
}

TEST_F(FsEdit, RefusesFilesWithInvalidUtf8BeforeAnyChange) {
  const std::string before = "keep \xff bytes\nedit me\n";
  for (bool dry_run : {false, true}) {
    EXPECT_EQ(edit_file(before, {edit("edit me", "edited")}, dry_run),
              "error: " + file("f.txt") +
                  " contains bytes that are not valid UTF-8; fs_edit would replace every one of them with U+FFFD, so "
                  "nothing was changed. Use fs_write to replace the whole file instead.");
    EXPECT_EQ(after(), before);
  }
  EXPECT_EQ(store->count(), 0U);
}

TEST_F(FsEdit, ReadFailuresAndAuthorisation) {
  EXPECT_EQ(text(call(fs_edit_call, {{"path", file("none.txt")}, {"edits", {edit("a", "b")}}})),
            "error: cannot read " + file("none.txt") + ": No such file or directory (os error 2)");
  write_file(dir / "bin", std::string("\0\0", 2));
  EXPECT_EQ(text(call(fs_edit_call, {{"path", file("bin")}, {"edits", {edit("a", "b")}}})),
            "error: " + file("bin") + " is a binary file, not text");

  // A dry run is authorised like a write: refused under read-only.
  write_file(dir / "f.txt", "a\n");
  const ToolContext read_only = make_context(PermissionProfile::ReadOnly);
  EXPECT_EQ(text(call_with(read_only, fs_edit_call,
                           {{"path", file("f.txt")}, {"edits", {edit("a", "b")}}, {"dry_run", true}})),
            std::string("error: ") + std::string(kReadOnlyRefusal));
}

// The names of the threads that made each diff while a test watched.
std::mutex g_diff_threads_mutex;
std::vector<std::string> g_diff_threads;

void note_diff_thread() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  std::lock_guard lock(g_diff_threads_mutex);
  g_diff_threads.emplace_back(name);
}

TEST_F(FsEdit, TheHeavyWorkRunsOnTheBlockingPoolNotOnTheRuntimeWorker) {
  // Reading, editing and diffing a file of up to 16 MiB would hold a runtime worker ("qv-worker")
  // for as long: the diff, the slowest step, is made on a pool thread ("qv-blocking"), in a dry
  // run too. Which thread made it is asked of the diff itself, never of a clock.
  struct Watch {
    Watch() { set_diff_observer_for_testing(&note_diff_thread); }
    ~Watch() { set_diff_observer_for_testing(nullptr); }
  };
  {
    Watch watch;
    for (bool dry_run : {true, false}) {
      EXPECT_EQ(edit_file("a\nb\n", {edit("b", "c")}, dry_run),
                header() + "@@ -1,2 +1,2 @@\n a\n-b\n+c\n\n" +
                    (dry_run ? "[Dry run: the file was not changed.]" : "[Applied.]"));
    }
  }
  std::lock_guard lock(g_diff_threads_mutex);
  EXPECT_EQ(g_diff_threads, (std::vector<std::string>{"qv-blocking", "qv-blocking"}));
}

}  // namespace
}  // namespace quorvel::tools::fs
