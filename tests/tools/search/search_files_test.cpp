// search_files: the name globs, the relative paths, and the tool on a small tree (glob and
// plain-text patterns, hidden and ignored entries, limits, budget, footers and errors).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/fs/tool_fixture.hpp"
#include "tools/search/find_files.hpp"
#include "tools/search/name_glob.hpp"
#include "tools/search/relative_path.hpp"
#include "tools/search/result_limit.hpp"
#include "tools/search/search_files.hpp"

namespace quorvel::tools::search {
namespace {

namespace stdfs = std::filesystem;
using fs::testing_support::FsToolTest;
using fs::testing_support::TempDir;
using fs::testing_support::write_file;

TEST(NameGlob, MatchesAndFaults) {
  struct Row {
    const char* name;
    const char* pattern;
    const char* text;
    bool matches;
  };
  // Each row compiles pattern and matches it against the whole text, case-insensitively. `*` and
  // `?` cross slashes.
  const Row rows[] = {
      {"star crosses folders", "*.ts", "src/lib/x.ts", true},
      {"star in a folder pattern crosses too", "src/*.ts", "src/lib/x.ts", true},
      {"backslash stands for slash", "src\\*.ts", "src/lib/x.ts", true},
      {"case-insensitive", "*.TS", "Main.ts", true},
      {"case-insensitive beyond ASCII", "\xC3\x84*", "\xC3\xA4x", true},
      {"question mark is one character", "a?c",
       "a\xC3\xA4"
       "c",
       true},
      {"question mark matches a slash", "a?c", "a/c", true},
      {"question mark is exactly one", "a?c", "ac", false},
      {"dot is literal", "a.b*", "axb", false},
      {"regex characters are literal", "(a)+|$*", "(a)+|$x", true},
      {"leading globstar matches nothing", "**/x.rs", "x.rs", true},
      {"leading globstar matches folders", "**/x.rs", "a/b/x.rs", true},
      {"inner globstar matches one slash", "a/**/b", "a/b", true},
      {"inner globstar matches folders", "a/**/b", "a/x/y/b", true},
      {"trailing globstar needs something below", "a/**", "a", false},
      {"trailing globstar", "a/**", "a/x/y", true},
      {"class", "[a-c]x", "Bx", true},
      {"negated class", "[!a-c]x", "dx", true},
      {"negated class refuses", "[^a-c]x", "ax", false},
      {"bracket first in class is literal", "[]]", "]", true},
      {"alternatives", "*.{ts,js}", "a.js", true},
      {"alternatives refuse others", "*.{ts,js}", "a.rs", false},
      {"lone closing brace is literal", "*}", "a}", true},
      {"whole text only", "*.ts", "a.tsx", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto glob = NameGlob::compile(row.pattern);
    ASSERT_TRUE(glob) << glob.error();
    EXPECT_EQ(glob->matches(row.text), row.matches) << glob->expression();
  }

  struct Fault {
    const char* pattern;
    const char* error;
  };
  // Each fault fails to compile and yields exactly this message.
  const Fault faults[] = {
      {"[abc", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"{a,b", "unclosed alternate group; missing '}'"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.pattern);
    auto glob = NameGlob::compile(fault.pattern);
    ASSERT_FALSE(glob);
    EXPECT_EQ(glob.error(), fault.error);
  }
}

TEST(RelativeSlashPath, Table) {
  struct Row {
    const char* root;
    const char* path;
    const char* expected;
  };
  // The path is made relative to root with forward slashes; the root itself gives an empty path.
  const Row rows[] = {
      {"/w", "/w/src/a.ts", "src/a.ts"},
      {"/w", "/w", ""},
      {"/w/", "/w/a", "a"},
      {"/", "/etc/hosts", "etc/hosts"},
      {"/w", "/wx/a", "/wx/a"},   // not below the root: kept whole
      {"/w", "/w/a\\b", "a\\b"},  // a backslash is part of a Linux name
      {"/w", "/w/bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) EXPECT_EQ(relative_slash_path(row.root, row.path), row.expected) << row.path;
}

TEST(SearchFilesLimit, DefaultsZeroAndCeiling) {
  // No value gives the default of 200, zero is raised to 1, and anything above the ceiling is cut
  // to it.
  EXPECT_EQ(effective_limit(std::nullopt, 1000), 200u);
  EXPECT_EQ(effective_limit(0, 1000), 1u);
  EXPECT_EQ(effective_limit(1000, 1000), 1000u);
  EXPECT_EQ(effective_limit(5000, 1000), 1000u);
}

// Builds a workspace with a repository, an ignored ignored.ts, a hidden .env and an empty
// src/util. It adds link, a folder symlink whose relative target src resolves next to it.
class SearchFilesTool : public FsToolTest {
 protected:
  SearchFilesTool() {
    stdfs::create_directories(dir / ".git");
    write_file(dir / ".git" / "HEAD", "ref\n");
    write_file(dir / ".gitignore", "ignored.ts\n");
    write_file(dir / ".env", "x");
    write_file(dir / "README.md", "x");
    write_file(dir / "ignored.ts", "x");
    stdfs::create_directories(dir / "src" / "lib");
    stdfs::create_directories(dir / "src" / "util");
    write_file(dir / "src" / "main.ts", "x");
    write_file(dir / "src" / "lib" / "x.ts", "x");
    stdfs::create_directory_symlink("src", dir / "link");
  }

  std::string find(json arguments) { return text(call(search_files_call, std::move(arguments))); }
};

TEST_F(SearchFilesTool, Replies) {
  struct Row {
    const char* name;
    json arguments;
    std::string expected;
  };
  // Results are listed in path order. Folders end in "/", while the link appears as "link" and is
  // not followed, so x.ts is listed once.
  const std::vector<Row> rows = {
      {"glob at any depth", {{"pattern", "*.ts"}}, "src/lib/x.ts\nsrc/main.ts\n\n[2 results]"},
      {"glob in upper case", {{"pattern", "*.TS"}}, "src/lib/x.ts\nsrc/main.ts\n\n[2 results]"},
      {"plain text, any case", {{"pattern", "Main.TS"}}, "src/main.ts\n\n[1 results]"},
      {"plain text trimmed", {{"pattern", " \t main \xE2\x80\x83"}}, "src/main.ts\n\n[1 results]"},
      {"folder by name, contents still searched", {{"pattern", "li"}}, "link\nsrc/lib/\n\n[2 results]"},
      {"folder matched by name", {{"pattern", "src"}}, "src/\n\n[1 results]"},
      {"closing bracket alone is plain text", {{"pattern", "x]"}}, "[No files found.]"},
      {"nothing found", {{"pattern", "nothing"}}, "[No files found.]"},
      {"hidden left out", {{"pattern", "env"}}, "[No files found.]"},
      {"hidden on request", {{"pattern", "env"}, {"include_hidden", true}}, ".env\n\n[1 results]"},
      {"inside a hidden folder", {{"pattern", "HEAD"}, {"include_hidden", true}}, ".git/HEAD\n\n[1 results]"},
      {"ignored never", {{"pattern", "ignored"}, {"include_hidden", true}}, "[No files found.]"},
      {"limit reached exactly", {{"pattern", "*.ts"}, {"max_results", 2}}, "src/lib/x.ts\nsrc/main.ts\n\n[2 results]"},
      {"limit exceeded",
       {{"pattern", "*.ts"}, {"max_results", 1}},
       "src/lib/x.ts\n\n[Stopped after 1 results; narrow the pattern or the path.]"},
      {"limit zero means one",
       {{"pattern", "*.ts"}, {"max_results", 0}},
       "src/lib/x.ts\n\n[Stopped after 1 results; narrow the pattern or the path.]"},
      {"a file as the root", {{"pattern", "*"}, {"path", "README.md"}}, "[No files found.]"},
      {"subfolder as the root", {{"pattern", "*"}, {"path", "src"}}, "lib/\nlib/x.ts\nmain.ts\nutil/\n\n[4 results]"},
      {"empty pattern", {{"pattern", "   "}}, "error: invalid arguments: `pattern` is empty"},
      {"bad glob",
       {{"pattern", "[abc"}},
       "error: invalid arguments: invalid glob: unclosed character class; missing ']'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(find(row.arguments), row.expected);
  }
  // Every row stays inside the workspace, so no approval is asked.
  EXPECT_TRUE(approver->requests().empty());
}

TEST_F(SearchFilesTool, PatternIsCheckedBeforeThePath) {
  // The bad glob is reported although the path does not exist, so the pattern is checked first.
  EXPECT_EQ(find({{"pattern", "{a"}, {"path", "/nonexistent/place"}}),
            "error: invalid arguments: invalid glob: unclosed alternate group; missing '}'");
}

TEST_F(SearchFilesTool, BudgetStopsTheWalk) {
  // 20 bytes of budget: "src/lib/x.ts\n" fits, "src/main.ts\n" does not.
  context.max_output_bytes = kFooterReserve + 20;
  EXPECT_EQ(find({{"pattern", "*.ts"}}), "src/lib/x.ts\n\n[Stopped after 1 results; narrow the pattern or the path.]");
}

TEST_F(SearchFilesTool, OutsideTheWorkspaceAsksFirst) {
  TempDir other;
  write_file(other / "b.ts", "x");
  // The fixture's approver is not told to reject, so the search runs and lists b.ts relative to
  // the other root after one request.
  EXPECT_EQ(find({{"pattern", "*.ts"}, {"path", other.path().string()}}), "b.ts\n\n[1 results]");
  ASSERT_EQ(approver->requests().size(), 1u);
  EXPECT_EQ(approver->requests()[0].summary, "Search " + other.path().string());
  EXPECT_EQ(approver->requests()[0].tool, "search_files");
}

TEST(FindFiles, StopFlagEndsTheWalk) {
  TempDir dir;
  write_file(dir / "a", "x");
  // The flag is raised before the walk, so no entry is reported. The footer still says "Stopped
  // after 0 results".
  const std::atomic<bool> stop{true};
  auto matcher = build_name_matcher("*");
  ASSERT_TRUE(matcher);
  EXPECT_EQ(find_files(*matcher, dir.path().string(), 10, 49152, false, &stop),
            "[Stopped after 0 results; narrow the pattern or the path.]");
}

}  // namespace
}  // namespace quorvel::tools::search
