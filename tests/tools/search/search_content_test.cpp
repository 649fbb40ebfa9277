// search_content: smart case, literal text, context and paging, footers, byte-order marks, NUL
// bytes, CR LF, include globs, a single file as the root, special files and the stop flag; the
// tool's errors and their order.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "support/unprivileged.hpp"
#include "tools/fs/tool_fixture.hpp"
#include "tools/search/content_pattern.hpp"
#include "tools/search/find_files.hpp"
#include "tools/search/search_content.hpp"
#include "tools/search/line_searcher.hpp"
#include "tools/search/search_tree.hpp"

namespace quorvel::tools::search {
namespace {

namespace stdfs = std::filesystem;
using fs::testing_support::FsToolTest;
using fs::testing_support::TempDir;
using fs::testing_support::write_file;

struct File {
  std::string path;
  std::string content;
};

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(SmartCase, Table) {
  struct Row {
    const char* pattern;
    bool literal;
    bool insensitive;
  };
  const Row rows[] = {
      {"todo", false, true},
      {"Todo", false, false},
      {"\\Stodo", false, true},
      {"\\S+", false, false},
      {"\\p{Lu}", false, false},
      {"\\pL", false, false},
      {"[A-Z]x", false, false},
      {"[a-z]", false, true},
      {"[[:upper:]]", false, false},
      {"\\x41", false, false},
      {"\\Qfoo.Bar\\E", false, false},
      {"(?i)abc", false, true},
      {"(?P<Name>x)", false, true},
      {"a{2,3}", false, true},
      {".*", false, false},
      {"\\.", false, true},
      {"stra\xC3\x9F"
       "e",
       false, true},
      {"\xC3\x84", false, false},
      {"\\D", true, false},
      {"\\d", true, true},
      {" ", false, true},
  };
  for (const Row& row : rows) {
    // With no explicit setting (nullopt), each row tests smart case alone. With literal set,
    // escapes are plain text: "\\D" then holds an upper-case D and stays case-sensitive, while
    // "\\d" does not.
    EXPECT_EQ(is_case_insensitive(row.pattern, row.literal, std::nullopt), row.insensitive) << row.pattern;
  }
  // An explicit setting overrides the pattern: true keeps a lower-case pattern case-sensitive, and
  // false makes a mixed-case one insensitive.
  EXPECT_FALSE(is_case_insensitive("todo", false, true));
  EXPECT_TRUE(is_case_insensitive("Todo", false, false));
}

// Every call of grep writes into the same TempDir. A file written by one call stays for the next,
// unless a later call rewrites it under the same name.
class SearchTreeTest : public ::testing::Test {
 protected:
  // Creates each file's parent folders, writes the file, and searches dir, or dir/below when below
  // is given. An error comes back as "error: " plus its text, so every case compares one string.
  std::string grep(const std::vector<File>& files, ContentQuery query, std::uint64_t limit = 200,
                   std::size_t max_output = 49152, const std::string& below = "") {
    for (const File& file : files) {
      // Parent folders are needed for nested names such as src/a.ts or sub/c.js.
      stdfs::create_directories((dir / file.path).parent_path());
      write_file(dir / file.path, file.content);
    }
    const std::string root = below.empty() ? dir.path().string() : (dir / below).string();
    auto text = search_tree(query, root, limit, max_output);
    return text ? *text : "error: " + text.error().text();
  }

  static ContentQuery q(std::string pattern) {
    ContentQuery query;
    query.pattern = std::move(pattern);
    return query;
  }

  TempDir dir;
};

TEST_F(SearchTreeTest, ContextAroundMatchesInTwoFiles) {
  std::string a;
  for (int i = 1; i <= 13; ++i) a += i == 12 ? "a hit\n" : "line " + std::to_string(i) + "\n";
  ContentQuery query = q("hit");
  query.context = 1;
  EXPECT_EQ(grep({{"src/a.ts", a}, {"src/b.ts", "hit b\nnext\n"}}, query),
            "src/a.ts\n    11- line 11\n    12: a hit\n    13- line 13\n\nsrc/b.ts\n     1: hit b\n     2- next\n\n"
            "[2 matches in 2 files]");
}

TEST_F(SearchTreeTest, Lines) {
  struct Row {
    const char* name;
    std::string content;
    ContentQuery query;
    std::string expected;
  };
  ContentQuery insensitive = q("Todo");
  insensitive.case_sensitive = false;
  ContentQuery literal_dot = q("a.b");
  literal_dot.literal = true;
  ContentQuery literal_paren = q("(");
  literal_paren.literal = true;
  ContentQuery wide = q("m5");
  wide.context = 9;
  // Both lines end in CR LF. The "dollar" row shows that $ does not match just before the CR.
  const std::string crlf = "hit\r\nx hit\r\n";
  // Each row writes the single file f, so every row replaces the previous row's file and the
  // header is always "f".
  const std::vector<Row> rows = {
      {"smart case, lower pattern", "TODO\ntodo\nTodo\n", q("todo"),
       "f\n     1: TODO\n     2: todo\n     3: Todo\n\n[3 matches in 1 files]"},
      {"smart case, upper pattern", "TODO\ntodo\nTodo\n", q("Todo"), "f\n     3: Todo\n\n[1 matches in 1 files]"},
      {"smart case, escape letters", "xTODO\n todo\n", q("\\Stodo"), "f\n     1: xTODO\n\n[1 matches in 1 files]"},
      {"smart case, class name only", "A\nb\n", q("\\p{Lu}"), "f\n     1: A\n\n[1 matches in 1 files]"},
      {"insensitive on request", "TODO\ntodo\n", insensitive,
       "f\n     1: TODO\n     2: todo\n\n[2 matches in 1 files]"},
      {"literal dot", "axb\na.b\n", literal_dot, "f\n     2: a.b\n\n[1 matches in 1 files]"},
      {"literal parenthesis", "f(x)\n", literal_paren, "f\n     1: f(x)\n\n[1 matches in 1 files]"},
      {"one space", "ab\na b\n", q(" "), "f\n     2: a b\n\n[1 matches in 1 files]"},
      {"several matches on a line count once", "aaa\n", q("a"), "f\n     1: aaa\n\n[1 matches in 1 files]"},
      {"no match", "abc\n", q("zzz"), "[No matches.]"},
      {"empty file", "", q("^"), "[No matches.]"},
      {"last line without a line end", "a\nb", q("b$"), "f\n     2: b\n\n[1 matches in 1 files]"},
      {"empty pattern-like match per line, none after the last LF", "a\n\nb\n", q("^"),
       "f\n     1: a\n     2: \n     3: b\n\n[3 matches in 1 files]"},
      {"context capped at five", repeat("x\n", 3) + "m5\n" + repeat("y\n", 7), wide,
       "f\n     1- x\n     2- x\n     3- x\n     4: m5\n     5- y\n     6- y\n     7- y\n     8- y\n     9- y\n\n"
       "[1 matches in 1 files]"},
      {"no match spans lines", "a\nb\n", q("a\\sb|a[^x]b"), "[No matches.]"},
      {"CR LF shown without CR", crlf, q("hit"), "f\n     1: hit\n     2: x hit\n\n[2 matches in 1 files]"},
      {"dollar does not match before CR", crlf, q("hit$"), "[No matches.]"},
      {"UTF-8 mark removed", "\xEF\xBB\xBFhit\nx\n", q("^hit"), "f\n     1: hit\n\n[1 matches in 1 files]"},
      {"UTF-16 LE transcoded",
       std::string("\xFF\xFE"
                   "a\0\n\0h\0i\0t\0=\0\xAC\x20\n\0",
                   18),
       q("hit"), "f\n     2: hit=\xE2\x82\xAC\n\n[1 matches in 1 files]"},
      {"UTF-16 BE transcoded, surrogate pair", std::string("\xFE\xFF\0h\0i\0t\xD8\x3D\xDE\x00\0\n", 14), q("hit"),
       "f\n     1: hit\xF0\x9F\x98\x80\n\n[1 matches in 1 files]"},
      {"UTF-16 LE unpaired surrogate", std::string("\xFF\xFEh\0\x00\xD8i\0", 8), q("h"),
       "f\n     1: h\xEF\xBF\xBDi\n\n[1 matches in 1 files]"},
      {"file starting with NUL", std::string("\0hit\n", 5), q("hit"), "[No matches.]"},
      {"reading stops at NUL", std::string("hit 1\nhit 2\0hit 3\n", 18), q("hit"),
       "f\n     1: hit 1\n     2: hit 2\n\n[2 matches in 1 files]"},
      {"invalid UTF-8 shown lossily", "hit \xFF\n", q("hit"), "f\n     1: hit \xEF\xBF\xBD\n\n[1 matches in 1 files]"},
      {"long line cut", repeat("a", 10000) + "\n", q("a"),
       "f\n     1: " + repeat("a", 400) + "\xE2\x80\xA6 [line truncated]\n\n[1 matches in 1 files]"},
      {"invalid pattern", "x\n", q("(a"), "error: invalid arguments: invalid pattern: missing ): (a"},
      {"pattern that backtracking engines take exponential time on", repeat("a", 20000) + "\n", q("(a|aa)*(a*)*c"),
       "[No matches.]"},
  };
  // The footer counts matching lines, not occurrences: "aaa" searched for "a" counts once. "^"
  // matches once per line but not after the final LF.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(grep({{"f", row.content}}, row.query), row.expected);
  }
}

// 100 hits, then 30000 lines of 12 bytes (360000 bytes), then a NUL and one more hit.
TEST_F(SearchTreeTest, NulAfterManyLines) {
  // Matches before the first NUL are shown even far into the file; none after it.
  const std::string content = repeat("hit\n", 100) + repeat("pad pad pad\n", 30000) + std::string("\0", 1) + "hit\n";
  // The limit of 1000 is above the 101 hits, so a count of 100 comes from the NUL and not from
  // paging.
  const std::string text = grep({{"f", content}}, q("hit"), 1000);
  EXPECT_TRUE(text.ends_with("[100 matches in 1 files]")) << text.substr(text.size() - 100);
}

// offset skips that many matches before the page starts. The footer's next offset is offset plus
// the matches shown.
TEST_F(SearchTreeTest, PagingAndFooters) {
  struct Row {
    const char* name;
    std::uint64_t offset;
    std::uint64_t limit;
    std::uint64_t context;
    std::string expected;
  };
  // Five matches over two files: a holds m1 m2 m3, b holds m4 m5, with a plain line between.
  const std::vector<Row> rows = {
      {"all", 0, 10, 0, "a\n     1: m1\n     3: m2\n     5: m3\n\nb\n     1: m4\n     3: m5\n\n[5 matches in 2 files]"},
      {"limit reached exactly", 0, 5, 0,
       "a\n     1: m1\n     3: m2\n     5: m3\n\nb\n     1: m4\n     3: m5\n\n"
       "[5 matches in 2 files; more may exist, continue with offset=5]"},
      {"first page", 0, 2, 0,
       "a\n     1: m1\n     3: m2\n\n[2 matches in 1 files; more may exist, continue with offset=2]"},
      {"middle page", 2, 2, 0,
       "a\n     5: m3\n\nb\n     1: m4\n\n[2 matches in 2 files; more may exist, continue with offset=4]"},
      {"last page", 4, 2, 0, "b\n     3: m5\n\n[1 matches in 1 files; end of results]"},
      {"past the end", 5, 2, 0, "[No more matches.]"},
      {"after-context of the last match still shown", 0, 1, 1,
       "a\n     1: m1\n     2- x\n\n[1 matches in 1 files; more may exist, continue with offset=1]"},
      {"after-context of a skipped match leads the page", 1, 1, 1,
       "a\n     2- x\n     3: m2\n     4- x\n\n[1 matches in 1 files; more may exist, continue with offset=2]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ContentQuery query = q("m");
    query.offset = row.offset;
    query.context = row.context;
    EXPECT_EQ(grep({{"a", "m1\nx\nm2\nx\nm3\n"}, {"b", "m4\nx\nm5\n"}}, query, row.limit), row.expected);
  }
}

// The budget passed is kFooterReserve plus the row's budget, so the row counts only result text.
TEST_F(SearchTreeTest, BudgetEndsTheReplyWithTheNextOffset) {
  struct Row {
    const char* name;
    std::size_t budget;
    std::string expected;
  };
  // "a\n" is 2 bytes, each result line 11 ("     1: m1\n"), the blank line 1, "b\n" 2.
  const std::vector<Row> rows = {
      {"header only fits", 2, "a\n\n[No matches.]"},
      {"two lines of a", 24,
       "a\n     1: m1\n     2: m2\n\n[2 matches in 1 files; more may exist, continue with offset=2]"},
      {"blank line fits, header of b does not", 25,
       "a\n     1: m1\n     2: m2\n\n\n[2 matches in 1 files; more may exist, continue with offset=2]"},
      {"first line of b", 38,
       "a\n     1: m1\n     2: m2\n\nb\n     1: m3\n\n[3 matches in 2 files; more may exist, continue with offset=3]"},
      {"everything", 49, "a\n     1: m1\n     2: m2\n\nb\n     1: m3\n     2: m4\n\n[4 matches in 2 files]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(grep({{"a", "m1\nm2\n"}, {"b", "m3\nm4\n"}}, q("m"), 200, kFooterReserve + row.budget), row.expected);
  }
}

// Globs apply in order and a later one overrides an earlier one. A leading "/" anchors a glob at
// the root, and "!" excludes.
TEST_F(SearchTreeTest, IncludeGlobsInOrder) {
  struct Row {
    const char* name;
    std::vector<std::string> include;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"select then exclude tests", {"*.ts", "!*_test.ts"}, "a.ts\n     1: hit\n\n[1 matches in 1 files]"},
      {"exclude then select: the later wins",
       {"!*_test.ts", "*.ts"},
       "a.ts\n     1: hit\n\na_test.ts\n     1: hit\n\n[2 matches in 2 files]"},
      {"anchored glob", {"/sub/*.js"}, "sub/c.js\n     1: hit\n\n[1 matches in 1 files]"},
      {"selecting a hidden and an ignored file",
       {"*.env", "skip.log"},
       ".x.env\n     1: hit\n\nskip.log\n     1: hit\n\n[2 matches in 2 files]"},
      {"excluding a folder", {"!sub"}, "a.ts\n     1: hit\n\na_test.ts\n     1: hit\n\n[2 matches in 2 files]"},
      {"bad glob", {"*.ts", "[x"}, "error: invalid arguments: invalid glob `[x`: unclosed character class"},
  };
  // .git/HEAD contains the hit but shows up in no row.
  const std::vector<File> files = {{".git/HEAD", "hit\n"}, {".gitignore", "*.log\n"}, {".x.env", "hit\n"},
                                   {"a.ts", "hit\n"},      {"a_test.ts", "hit\n"},    {"skip.log", "hit\n"},
                                   {"sub/c.js", "hit\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ContentQuery query = q("hit");
    query.include = row.include;
    const std::string text = grep(files, query);
    // Error rows compare only the start of the text.
    if (row.expected.starts_with("error:")) {
      EXPECT_TRUE(text.starts_with(row.expected)) << text;
    } else {
      EXPECT_EQ(text, row.expected);
    }
  }
}

// The header is the path relative to the root, which is empty when the root is the file itself.
TEST_F(SearchTreeTest, SingleFileRootHasAnEmptyHeader) {
  EXPECT_EQ(grep({{"one.txt", "x\nhit\n"}}, q("hit"), 200, 49152, "one.txt"),
            "\n     2: hit\n\n[1 matches in 1 files]");
}

TEST_F(SearchTreeTest, SpecialFilesAreNeitherReadNorWaitedFor) {
  // Opening a FIFO for reading waits for a writer, so this search must not open a.fifo, whether it
  // sits in the folder or is the root.
  ASSERT_EQ(::mkfifo((dir / "a.fifo").c_str(), 0600), 0);
  EXPECT_EQ(grep({{"b", "hit\n"}}, q("hit")), "b\n     1: hit\n\n[1 matches in 1 files]");
  EXPECT_EQ(grep({}, q("hit"), 200, 49152, "a.fifo"), "[No matches.]");
  // Reading /dev/zero would never reach an end, so the device is not read and the result is no
  // matches.
  auto device = search_tree(q("x"), "/dev/zero", 200, 49152);
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, "[No matches.]");
}

TEST_F(SearchTreeTest, EndlessLineEndsItsFile) {
  // A line longer than the longest one searched ends its file's search instead of growing the
  // buffer without end.
  std::string endless(kMaxLineBytes + kReadBlockBytes * 3, 'a');
  endless += "\nb\n";
  EXPECT_EQ(grep({{"a-long", endless}, {"z", "b\n"}}, q("b")), "z\n     1: b\n\n[1 matches in 1 files]");
}

TEST_F(SearchTreeTest, UnreadableFolderIsSkipped) {
  // The body runs only when rerun_as_unprivileged returns false.
  if (test::rerun_as_unprivileged()) return;
  stdfs::create_directories(dir / "a");
  stdfs::create_directories(dir / "b");
  write_file(dir / "a" / "hit.txt", "hit\n");
  write_file(dir / "b" / "hit.txt", "hit\n");
  write_file(dir / "c.txt", "hit\n");
  ::chmod((dir / "b").c_str(), 0);
  auto found = search_tree(q("hit"), dir.path().string(), 200, 49152);
  ::chmod((dir / "b").c_str(), 0755);
  // a and c are still found, and the unreadable folder gives no error.
  EXPECT_EQ(found ? *found : found.error().text(),
            "a/hit.txt\n     1: hit\n\nc.txt\n     1: hit\n\n[2 matches in 2 files]");
}

TEST_F(SearchTreeTest, RaisedFlagStopsTheSearch) {
  for (int i = 0; i < 20; ++i) write_file(dir / ("f" + std::to_string(i)), "hit\n");
  // The flag is raised before the call, so none of the 20 files is searched. The result is success
  // with no matches, not an error.
  const std::atomic<bool> cancel{true};
  auto text = search_tree(q("hit"), dir.path().string(), 200, 49152, &cancel);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[No matches.]");
}

class SearchContentTool : public FsToolTest {};

TEST_F(SearchContentTool, ErrorsComeInOrder) {
  write_file(dir / "a", "hit\n");
  struct Row {
    const char* name;
    json arguments;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"found", {{"pattern", "hit"}}, "a\n     1: hit\n\n[1 matches in 1 files]"},
      {"empty pattern before the path",
       {{"pattern", ""}, {"path", "/no/such"}},
       "error: invalid arguments: `pattern` is empty"},
      {"unknown key", {{"pattern", "x"}, {"flags", 1}}, ""},
      {"null include refused", {{"pattern", "x"}, {"include", nullptr}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = text(call(search_content_call, row.arguments));
    // An empty expected text means only the "error: invalid arguments: " prefix is checked.
    if (row.expected.empty()) {
      EXPECT_TRUE(got.starts_with("error: invalid arguments: ")) << got;
    } else {
      EXPECT_EQ(got, row.expected);
    }
  }
}

TEST_F(SearchContentTool, OutsideTheWorkspaceIsAskedBeforeThePatternIsRead) {
  TempDir other;
  write_file(other / "b", "x\n");
  // "(a" is an invalid pattern, yet the reply is the rejection. This shows that approval is asked
  // for a path outside the workspace before the pattern is compiled.
  approver->set_answer(ApprovalOutcome::Rejected);
  const std::string got = text(call(search_content_call, {{"pattern", "(a"}, {"path", other.path().string()}}));
  ASSERT_EQ(approver->requests().size(), 1u);
  EXPECT_EQ(approver->requests()[0].summary, "Search " + other.path().string());
  EXPECT_EQ(approver->requests()[0].tool, "search_content");
  EXPECT_EQ(got, "error: " + ToolError::rejected().text());
}

}  // namespace
}  // namespace quorvel::tools::search

namespace quorvel::tools::search {
namespace {

// The bytes this process has read so far, from /proc/self/io ("rchar").
std::uint64_t bytes_read() {
  // Reads whitespace-separated pairs until the "rchar:" key and returns its value, or 0 if the
  // file is missing or has no such key. rchar counts the reads of every thread in the process.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST_F(SearchContentTool, CancellingTheCallStopsTheReading) {
  // A large tree the machine already has: a search that matches nothing reads all of it.
  const std::string big = "/usr/include";
  // Counts up to 2000 regular files. A smaller tree would end the search before the cancel could
  // be measured.
  std::size_t files = 0;
  for (auto it = stdfs::recursive_directory_iterator(big, stdfs::directory_options::skip_permission_denied);
       it != stdfs::recursive_directory_iterator() && files < 2000; ++it) {
    files += it->is_regular_file() ? 1 : 0;
  }
  if (files < 2000) GTEST_SKIP() << big << " is too small to show the difference";

  asio::cancellation_signal signal;
  auto strand = asio::make_strand(runtime.context());
  // The pattern is unlikely to match anything, so the search keeps reading the whole tree. It runs
  // on a strand and reports through a future.
  auto done = asio::co_spawn(strand, search_content_call(context, {{"pattern", "(?i)q[a-z]+zzj$"}, {"path", big}}),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  const std::uint64_t before = bytes_read();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A search that has already finished cannot show cancellation, so the test is skipped rather
  // than failed.
  if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) GTEST_SKIP() << "the search ended first";
  ASSERT_GT(bytes_read(), before) << "the search should be reading";

  // The signal is emitted on the strand the coroutine runs on, not from this thread.
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A terminal cancellation makes the call end with a system_error, which the future rethrows.
  EXPECT_THROW(done.get(), boost::system::system_error);
  // The job sees the flag at its next block or file; after that nothing more is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t settled = bytes_read();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // After a 200 ms settle, less than 1 MiB (1 << 20 bytes) may be read in the next 500 ms.
  EXPECT_LT(bytes_read() - settled, 1u << 20);
}

}  // namespace
}  // namespace quorvel::tools::search
