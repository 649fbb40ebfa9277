/*
 * Drives the fs_read tool through the shared tool fixture. Each test writes a scratch file, calls
 * the handler with JSON arguments, and compares the reply text (or "error: " plus the error text)
 * with an exact expectation. A parameterised table covers the line window chosen by offset and
 * limit, the footer, line endings, empty files and decoding. Separate tests cover the default
 * window, the byte budget, image replies picked by file name, size limits, read failures, special
 * files, argument checking and approval outside the workspace. One test calls read_text_file_at
 * directly on a folder descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/no_follow.hpp"
#include "support/unprivileged.hpp"
#include "tool_fixture.hpp"
#include "tools/fs/read.hpp"
#include "tools/fs/text_file.hpp"

namespace quorvel::tools::fs {
namespace {

using namespace testing_support;

std::string lines(int count, const std::string& prefix = "line ") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

std::string numbered(int from, int to, const std::string& prefix = "line ") {
  std::string text;
  // Each row is the number right-aligned in six columns, a tab, then the line, matching the tool's
  // output: numbered(4, 5) gives "     4\tline 4\n     5\tline 5\n".
  for (int i = from; i <= to; ++i) text += fmt::format("{:>6}\t{}{}\n", i, prefix, i);
  return text;
}

// One table row: the file's content, the arguments that are merged with "path", and the exact
// reply expected.
struct WindowCase {
  const char* name;
  std::string content;
  json arguments;        // besides "path"
  std::string expected;  // "{path}" stands for the file's path
};

// Names the row in test listings (instead of dumping its bytes).
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class FsReadWindow : public FsToolTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(FsReadWindow, ShowsTheLinesAndFooter) {
  const WindowCase& c = GetParam();
  write_file(dir / "f.txt", c.content);
  json arguments = c.arguments;
  // "path" is set after the copy, so whatever a row holds under that key is overwritten.
  arguments["path"] = file("f.txt");
  std::string expected = c.expected;
  // Every "{path}" is swapped for the absolute scratch path, since replies such as the empty-file
  // note name the file.
  for (auto at = expected.find("{path}"); at != std::string::npos; at = expected.find("{path}")) {
    expected.replace(at, 6, file("f.txt"));
  }
  EXPECT_EQ(text(call(fs_read_call, arguments)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FsReadWindow,
    ::testing::Values(
        WindowCase{"WholeSmallFileHasNoFooter", lines(10), json::object(), numbered(1, 10)},
        WindowCase{"OffsetZero", lines(3), {{"offset", 0}}, numbered(1, 3)},
        WindowCase{"OffsetOne", lines(3), {{"offset", 1}}, numbered(1, 3)},
        WindowCase{"OffsetAtTheLastLine", lines(10), {{"offset", 10}}, numbered(10, 10) + "\n[Lines 10-10 of 10.]"},
        WindowCase{"OffsetPastTheEnd", lines(10), {{"offset", 11}}, "[The file has 10 lines; offset is past the end.]"},
        WindowCase{"NegativeOffsetBeyondTheStart", lines(10), {{"offset", -50}}, numbered(1, 10)},
        WindowCase{"NegativeOffsetFromTheEnd", lines(10), {{"offset", -3}}, numbered(8, 10) + "\n[Lines 8-10 of 10.]"},
        WindowCase{"MostNegativeOffset", lines(2), {{"offset", INT64_MIN}}, numbered(1, 2)},
        WindowCase{"LimitZeroShowsOneLine",
                   lines(10),
                   {{"limit", 0}},
                   numbered(1, 1) + "\n[Lines 1-1 of 10. Continue with offset=2.]"},
        WindowCase{"LimitAboveTheLineCount", lines(3), {{"limit", 5}}, numbered(1, 3)},
        WindowCase{"MiddleWindow",
                   lines(10),
                   {{"offset", 4}, {"limit", 2}},
                   numbered(4, 5) + "\n[Lines 4-5 of 10. Continue with offset=6.]"},
        WindowCase{"NullArgumentsAreAbsent", lines(2), {{"offset", nullptr}, {"limit", nullptr}}, numbered(1, 2)},
        WindowCase{"CarriageReturnBeforeLineFeedGoes", "a\r\nb\n", json::object(), "     1\ta\n     2\tb\n"},
        WindowCase{"LoneCarriageReturnStays", "a\rb", json::object(), "     1\ta\rb\n"},
        WindowCase{"OneLineFeedIsOneEmptyLine", "\n", json::object(), "     1\t\n"},
        WindowCase{"LastLineWithoutLineFeed", "x\ny", json::object(), "     1\tx\n     2\ty\n"},
        WindowCase{"EmptyFile", "", json::object(), "[{path} is empty.]"},
        WindowCase{"ReplacedBytes", "ok\n\xff\n", json::object(),
                   "     1\tok\n     2\t\xEF\xBF\xBD\n\n[Invalid UTF-8 sequences were replaced with U+FFFD.]"},
        WindowCase{"ReplacedBytesAfterTheLinesNote",
                   "ok\n\xff\n",
                   {{"limit", 1}},
                   "     1\tok\n\n[Lines 1-1 of 2. Continue with offset=2. Invalid UTF-8 sequences were replaced with "
                   "U+FFFD.]"},
        WindowCase{"UTF16Decoded", std::string("\xFE\xFF\0h\0i\0\n", 8), json::object(), "     1\thi\n"}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

using FsRead = FsToolTest;

TEST_F(FsRead, DefaultWindowIs2000LinesAndLongLinesAreCut) {
  write_file(dir / "many.txt", lines(100000, "x"));
  const std::string shown = text(call(fs_read_call, {{"path", file("many.txt")}}));
  EXPECT_TRUE(shown.starts_with(numbered(1, 3, "x")));
  EXPECT_TRUE(
      shown.ends_with(fmt::format("{:>6}\tx2000\n\n[Lines 1-2000 of 100000. Continue with offset=2001.]", 2000)))
      << shown.substr(shown.size() - 200);

  // A line of 2001 characters is cut to 2000, followed by the truncation marker.
  write_file(dir / "wide.txt", std::string(2001, 'w') + "\n");
  EXPECT_EQ(text(call(fs_read_call, {{"path", file("wide.txt")}})),
            "     1\t" + std::string(2000, 'w') + "… [line truncated]\n");
}

TEST_F(FsRead, TheBudgetStopsAtAWholeLineAndTheFooterNamesIt) {
  // Lines of 1000 characters take 1008 bytes when numbered: 48 fit in 49152 - 256 bytes.
  std::string content;
  for (int i = 0; i < 100; ++i) content += std::string(1000, static_cast<char>('a' + i % 26)) + "\n";
  write_file(dir / "long.txt", content);
  const std::string shown = text(call(fs_read_call, {{"path", file("long.txt")}}));
  EXPECT_TRUE(shown.ends_with("\n\n[Lines 1-48 of 100. Continue with offset=49.]"));
  // The blank line that starts the footer must begin no later than the budget.
  EXPECT_LE(shown.find("\n\n["), 49152U - 256U);
}

// An image is chosen by its extension with case ignored (PNG, webp, JpEg). The reply text is the
// path with its byte count, plus exactly one image item holding encoded data and a MIME type.
TEST_F(FsRead, ImagesComeBackAsImageItemsChosenByName) {
  write_file(dir / "photo.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
  auto result = call(fs_read_call, {{"path", file("photo.PNG")}});
  ASSERT_TRUE(result) << text(result);
  EXPECT_EQ(result->text, file("photo.PNG") + " (8 bytes)");
  ASSERT_EQ(result->content.size(), 1U);
  EXPECT_EQ(std::get<ImageContent>(result->content[0]), (ImageContent{"iVBORw0KGgo=", "image/png"}));

  // Only the name decides: these are text.
  write_file(dir / ".png", "dot only\n");
  write_file(dir / "photo.png.txt", "not an image\n");
  // A bare ".png" name and a ".png" that is not the last extension both come back as numbered
  // text.
  EXPECT_EQ(text(call(fs_read_call, {{"path", file(".png")}})), "     1\tdot only\n");
  EXPECT_EQ(text(call(fs_read_call, {{"path", file("photo.png.txt")}})), "     1\tnot an image\n");

  write_file(dir / "a.webp", "ab");
  write_file(dir / "b.JpEg", "abcd");
  EXPECT_EQ(std::get<ImageContent>(call(fs_read_call, {{"path", file("a.webp")}})->content[0]),
            (ImageContent{"YWI=", "image/webp"}));
  EXPECT_EQ(std::get<ImageContent>(call(fs_read_call, {{"path", file("b.JpEg")}})->content[0]),
            (ImageContent{"YWJjZA==", "image/jpeg"}));
}

// The image limit is inclusive: 5242880 bytes returns an image, while one byte more is an error
// quoting both sizes. A folder named like an image and a missing image both fail as read errors
// carrying the OS message.
TEST_F(FsRead, ImageSizeLimitAndFailures) {
  write_file(dir / "exact.gif", std::string(5242880, 'g'));
  write_file(dir / "over.gif", std::string(5242881, 'g'));
  auto exact = call(fs_read_call, {{"path", file("exact.gif")}});
  ASSERT_TRUE(exact) << text(exact);
  EXPECT_EQ(std::get<ImageContent>(exact->content[0]).mime_type, "image/gif");
  EXPECT_EQ(text(call(fs_read_call, {{"path", file("over.gif")}})),
            "error: " + file("over.gif") + " is 5242881 bytes; images above 5242880 bytes are not returned");

  std::filesystem::create_directory(dir / "folder.jpg");
  EXPECT_EQ(text(call(fs_read_call, {{"path", file("folder.jpg")}})),
            "error: cannot read " + file("folder.jpg") + ": Is a directory (os error 21)");
  EXPECT_EQ(text(call(fs_read_call, {{"path", file("gone.png")}})),
            "error: cannot read " + file("gone.png") + ": No such file or directory (os error 2)");
}

TEST_F(FsRead, TextFailures) {
  // The limit comes from the fixture's context, and the expected message below spells it as
  // 16777216, so this test relies on that value.
  const std::uint64_t limit = context.max_file_bytes;
  write_file(dir / "exact.txt", std::string(limit, 'e'));
  write_file(dir / "over.txt", std::string(limit + 1, 'o'));
  write_file(dir / "bin.dat", std::string("ab\0cd", 5));
  std::filesystem::create_directory(dir / "sub");

  // A file exactly at the limit is still read; limit 1 keeps the reply short.
  EXPECT_TRUE(text(call(fs_read_call, {{"path", file("exact.txt")}, {"limit", 1}})).starts_with("     1\teee"));
  // Each row pairs a name with the error text after "error: ": one byte over the limit, a NUL byte
  // marking binary, a folder, and a missing file.
  const std::string table[][2] = {
      {"over.txt", file("over.txt") +
                       " is 16777217 bytes, above the 16777216-byte limit for text tools; use search_content to find "
                       "the relevant part"},
      {"bin.dat", file("bin.dat") + " is a binary file, not text"},
      {"sub", file("sub") + " is a directory; use fs_list to see its contents"},
      {"missing.txt", "cannot read " + file("missing.txt") + ": No such file or directory (os error 2)"},
  };
  for (const auto& row : table) EXPECT_EQ(text(call(fs_read_call, {{"path", file(row[0])}})), "error: " + row[1]);
}

TEST_F(FsRead, AFileWithoutReadPermissionIsAReadError) {
  // When rerun_as_unprivileged returns true, this process skips the body.
  if (test::rerun_as_unprivileged()) return;
  write_file(dir / "secret.txt", "hidden\n");
  ::chmod((dir / "secret.txt").c_str(), 0200);
  const auto path = dir / "secret.txt";
  // The folder is opened with O_PATH so that read_text_file_at opens the file relative to it; mode
  // 0200 leaves the file writable but not readable, so that open fails.
  const platform::OwnedFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto decoded = read_text_file_at(folder.get(), "secret.txt", path, context.max_file_bytes);
  // The ternary puts the text of any unexpected success into the failure message instead of
  // calling error() on a value.
  EXPECT_EQ(decoded ? decoded->text : decoded.error().text(),
            "cannot read " + path.string() + ": Permission denied (os error 13)");
}

// A FIFO with no writer would block a plain open, and /dev/zero never ends. Both must fail with a
// Path error rather than hang or be read.
TEST_F(FsRead, SpecialFilesAreRefusedPromptly) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const std::string& path : {file("pipe"), std::string("/dev/zero")}) {
    auto result = call(fs_read_call, {{"path", path}});
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().kind(), ToolError::Kind::Path) << result.error().text();
  }
}

// Arguments are checked strictly. Unknown fields, a negative limit and null arguments (no "path")
// all fail before any file is touched.
TEST_F(FsRead, ArgumentsAndAuthorisation) {
  EXPECT_EQ(text(call(fs_read_call, {{"path", "x"}, {"lines", 3}})),
            "error: invalid arguments: unknown field `lines`, expected one of `path`, `offset`, `limit`");
  EXPECT_EQ(text(call(fs_read_call, {{"path", "x"}, {"limit", -1}})),
            "error: invalid arguments: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(text(call(fs_read_call, json(nullptr))), "error: invalid arguments: missing field `path`");

  // Inside the workspace nobody is asked; outside, the user is, with the summary "Read {path}".
  write_file(dir / "in.txt", "in\n");
  // A relative path resolves inside the workspace root and needs no approval.
  EXPECT_EQ(text(call(fs_read_call, {{"path", "in.txt"}})), "     1\tin\n");
  EXPECT_TRUE(approver->requests().empty());

  TempDir outside;
  write_file(outside / "out.txt", "out\n");
  // The approver now rejects, so the outside read returns the rejection text and leaves exactly
  // one recorded request.
  approver->set_answer(ApprovalOutcome::Rejected);
  EXPECT_EQ(text(call(fs_read_call, {{"path", (outside / "out.txt").string()}})),
            "error: the user rejected this action; do not retry it unless the user asks");
  ASSERT_EQ(approver->requests().size(), 1U);
  EXPECT_EQ(approver->requests()[0].tool, "fs_read");
  EXPECT_EQ(approver->requests()[0].summary, "Read " + (outside / "out.txt").string());
  EXPECT_EQ(approver->requests()[0].risk, Risk::Read);
}

}  // namespace
}  // namespace quorvel::tools::fs
