// fs_list: golden listings (depth, hidden and ignored entries, the entry cap, links, unreadable
// folders, the output budget), the handler's errors and its catalogue entry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/runtime.hpp"
#include "support/unprivileged.hpp"
#include "support/tool_context.hpp"
#include "tools/fs/list.hpp"
#include "tools/fs/register.hpp"
#include "walk_support.hpp"

namespace quorvel::tools::fs {
namespace {

using testing_support::write_file;
namespace stdfs = std::filesystem;

// Each test gets two ways in: list runs list_tree straight on the scratch tree, and call runs the
// whole fs_list handler under the Developer profile with the scratch tree as its only workspace
// root.
class FsList : public testing_support::ScratchTree {
 protected:
  // Defaults are depth 2, hidden and ignored entries left out, the entry cap kMaxEntries and the
  // budget kMaxOutputBytes. list_tree takes its arguments in a different order: budget, cap,
  // hidden, ignored, then depth last.
  std::string list(std::size_t depth = 2, bool hidden = false, bool ignored = false, std::size_t cap = kMaxEntries,
                   std::size_t max_output = kMaxOutputBytes) const {
    return list_tree(tree_, max_output, cap, hidden, ignored, depth);
  }
  // Each call builds its own two-thread runtime, and block_on waits for the handler's coroutine,
  // so the result is final on return. The approver goes into the context and is only consulted for
  // paths outside tree_.
  ToolCallResult call(json arguments, std::shared_ptr<test::RecordingApprover> approver = nullptr) {
    common::Runtime runtime(2);
    const ToolContext ctx = test::make_tool_context(PermissionProfile::Developer, {tree_}, approver);
    return runtime.block_on(fs_list_call(ctx, std::move(arguments)));
  }
  // The first line of every listing of the scratch tree.
  std::string head() const { return tree_.string() + "/\n"; }
};

// Shows the listing format. The root comes first with a trailing slash, then each level is
// indented two more spaces. A file is followed by two spaces and its size (1536 bytes prints as
// 1.5 KiB, 300 as 300 B), and a folder ends in a slash with no size. .git is dropped because
// dot-names are hidden by default. The reply carries only text, with no content blocks and no
// structured part.
TEST_F(FsList, ListsTheFirstRootWithSizesFoldersIndentedAndDotGitLeftOut) {
  write_file(tree_ / "README.md", std::string(1536, 'r'));
  write_file(tree_ / "src" / "main.ts", std::string(300, 'm'));
  stdfs::create_directories(tree_ / ".git");
  const auto result = call(json::object());
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->text, head() + "  README.md  1.5 KiB\n  src/\n    main.ts  300 B\n");
  EXPECT_TRUE(result->content.empty());
  EXPECT_FALSE(result->structured.has_value());
}

// The chain of folders a to h is eight levels deep, with j below i, so no depth ever reaches a
// file. levels[n] is the head plus the first n folders, each indented 2*n spaces.
TEST_F(FsList, DepthIsOneToEightAndTwoByDefault) {
  write_file(tree_ / "a/b/c/d/e/f/g/h/i/j", "x");
  std::string levels[9];
  levels[0] = head();
  const char* names = "abcdefgh";
  for (int level = 1; level <= 8; ++level) {
    levels[level] = levels[level - 1] + std::string(2 * level, ' ') + names[level - 1] + "/\n";
  }
  // Depth 0 is raised to one level, and a missing or null depth gives two. 3 gives three, and 20
  // is cut to eight, the deepest level ever shown.
  const struct {
    json arguments;
    std::string expected;
  } table[] = {
      {{{"depth", 0}}, levels[1]}, {json::object(), levels[2]},  {{{"depth", nullptr}}, levels[2]},
      {{{"depth", 3}}, levels[3]}, {{{"depth", 20}}, levels[8]},
  };
  for (const auto& row : table) {
    const auto result = call(row.arguments);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->text, row.expected) << row.arguments.dump();
  }
}

// .gitignore matches a.log and .secret. include_hidden brings back the dot-names .env, .git and
// .gitignore (14 B is the length of "*.log\n.secret\n"). include_ignored brings back a.log.
// .secret is both hidden and ignored, so it shows only with both flags. Dot-names sort before
// letters.
TEST_F(FsList, HiddenAndIgnoredEntriesNeedTheirFlags) {
  stdfs::create_directories(tree_ / ".git");
  write_file(tree_ / ".gitignore", "*.log\n.secret\n");
  write_file(tree_ / "a.log", "1");
  write_file(tree_ / ".env", "22");
  write_file(tree_ / ".secret", "333");
  write_file(tree_ / "keep.txt", "4444");
  EXPECT_EQ(list(1, false, false), head() + "  keep.txt  4 B\n");
  EXPECT_EQ(list(1, false, true), head() + "  a.log  1 B\n  keep.txt  4 B\n");
  EXPECT_EQ(list(1, true, false), head() + "  .env  2 B\n  .git/\n  .gitignore  14 B\n  keep.txt  4 B\n");
  EXPECT_EQ(list(1, true, true),
            head() + "  .env  2 B\n  .git/\n  .gitignore  14 B\n  .secret  3 B\n  a.log  1 B\n  keep.txt  4 B\n");
}

// Names f0000 to f0999 sort in creation order and each file is empty, so every line reads "  fNNNN
// 0 B".
TEST_F(FsList, TheEntryCapStopsAtExactlyOneThousand) {
  const std::string stop = "\n[Listing stopped after 1000 entries. List a subdirectory or lower the depth.]";
  std::string lines = head();
  for (int i = 0; i < 1000; ++i) {
    const std::string name = fmt::format("f{:04}", i);
    write_file(tree_ / name, "");
    lines += "  " + name + "  0 B\n";
  }
  // Exactly the cap: every entry, and still the note, because the count reached the cap.
  EXPECT_EQ(list(), lines + stop);
  // f1000 sorts after f0999, so it would be the 1001st entry. The output is unchanged because the
  // listing has already stopped.
  write_file(tree_ / "f1000", "");
  EXPECT_EQ(list(), lines + stop);
}

// Links are listed as plain entries and never followed or marked as folders. Their size is the
// length of the link's target text: "real" gives 4 B and "nowhere/at/all" gives 14 B. A dangling
// link is listed the same way as a working one.
TEST_F(FsList, ALinkToAFolderIsListedWithItsOwnSizeAndNotEntered) {
  write_file(tree_ / "real" / "inside", "x");
  stdfs::create_symlink("real", tree_ / "link");
  stdfs::create_symlink("nowhere/at/all", tree_ / "dangling");
  EXPECT_EQ(list(), head() + "  dangling  14 B\n  link  4 B\n  real/\n    inside  1 B\n");
}

// The body is skipped when test::rerun_as_unprivileged() returns true.
TEST_F(FsList, AFolderThatCannotBeReadIsListedAndCounted) {
  if (test::rerun_as_unprivileged()) return;
  write_file(tree_ / "locked" / "secret", "x");
  write_file(tree_ / "m", "x");
  write_file(tree_ / "n", "x");
  ::chmod((tree_ / "locked").c_str(), 0);
  // Joins two listings. With the default cap, locked/ appears with nothing under it, and a note
  // counts one unreadable entry. With cap 2, the listing stops after locked/ and m, and the stop
  // note and the unreadable note share one bracket.
  EXPECT_EQ(list() + "\n--\n" + list(2, false, false, /*cap=*/2),
            head() + "  locked/\n  m  1 B\n  n  1 B\n\n[1 entries could not be read (permission denied or removed).]" +
                "\n--\n" + head() +
                "  locked/\n  m  1 B\n\n[Listing stopped after 2 entries. List a subdirectory or lower the depth. "
                "1 entries could not be read (permission denied or removed).]");
}

TEST_F(FsList, TheOutputBudgetStopsTheListing) {
  for (const char* name : {"aaaa", "bbbb", "cccc"}) write_file(tree_ / name, "");
  // 256 bytes are held back: a budget of 12 + the head fits the head and one 12-byte line.
  const std::size_t budget = head().size() + 12 + 256;
  // The note is the same one the entry cap gives, and it counts the lines actually written: here
  // one.
  EXPECT_EQ(list(2, false, false, kMaxEntries, budget),
            head() + "  aaaa  0 B\n\n[Listing stopped after 1 entries. List a subdirectory or lower the depth.]");
}

// An empty tree gives only the head line, with no note.
TEST_F(FsList, AnEmptyFolderIsItsPathLine) { EXPECT_EQ(list(), head()); }

// Cap 1 and depth 1 keep the walk short. Only the first line is checked: the root prints as "/"
// rather than having a second slash appended.
TEST(FsListRoot, TheFileSystemRootKeepsOneSeparator) {
  const std::string listing = list_tree("/", kMaxOutputBytes, 1, false, false, 1);
  EXPECT_EQ(listing.substr(0, listing.find('\n')), "/");
}

// A file and a missing path both get the same not-a-directory message. A negative depth and an
// unknown field fail argument parsing, and the error lists the four accepted fields.
TEST_F(FsList, HandlerErrors) {
  write_file(tree_ / "file.txt", "x");
  const struct {
    json arguments;
    std::string error;
  } table[] = {
      {{{"path", (tree_ / "file.txt").string()}},
       (tree_ / "file.txt").string() + " is not a directory; use fs_info or fs_read for files"},
      {{{"path", (tree_ / "missing").string()}},
       (tree_ / "missing").string() + " is not a directory; use fs_info or fs_read for files"},
      {{{"depth", -1}}, "invalid arguments: invalid value: integer `-1`, expected usize"},
      {{{"recursive", true}},
       "invalid arguments: unknown field `recursive`, expected one of `path`, `depth`, `include_hidden`, "
       "`include_ignored`"},
  };
  for (const auto& row : table) {
    const auto result = call(row.arguments);
    ASSERT_FALSE(result.has_value()) << row.arguments.dump();
    EXPECT_EQ(result.error().text(), row.error);
  }

  // Outside the workspace the user is asked, with the summary "List {path}".
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Rejected);
  // home_ lies outside tree_, so the handler asks the approver. The approver rejects, which
  // surfaces as a Rejected error after exactly one request.
  const auto outside = call({{"path", home_.string()}}, approver);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), ToolError::Kind::Rejected);
  ASSERT_EQ(approver->requests().size(), 1u);
  EXPECT_EQ(approver->requests()[0].tool, "fs_list");
  EXPECT_EQ(approver->requests()[0].summary, "List " + home_.string());
}

}  // namespace
}  // namespace quorvel::tools::fs
