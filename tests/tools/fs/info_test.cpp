// fs_info: golden text and structured value for each kind of path, the limits of the text
// analysis, special files, errors and the catalogue entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/runtime.hpp"
#include "common/text_format.hpp"
#include "support/unprivileged.hpp"
#include "support/tool_context.hpp"
#include "tools/fs/info.hpp"
#include "tools/fs/register.hpp"
#include "walk_support.hpp"

namespace quorvel::tools::fs {
namespace {

using testing_support::write_file;
namespace stdfs = std::filesystem;

// Every path is given this mtime so the golden text can name a fixed Modified line; kMay2024Text
// is the exact form the tool must print for it.
constexpr std::int64_t kMay2024 = 1714555800;  // 2024-05-01T09:30:00Z
constexpr const char* kMay2024Text = "2024-05-01T09:30:00Z";

class FsInfo : public testing_support::ScratchTree {
 protected:
  // Gives a path a known modification time (the link itself for a link).
  static void set_mtime(const stdfs::path& path) {
    // The two entries set the access time and the modification time; AT_SYMLINK_NOFOLLOW changes
    // the link itself, which is what lets the dangling link get a time at all.
    const struct timespec times[2] = {{kMay2024, 0}, {kMay2024, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // What `created` must say: the birth time where the file system keeps one, else the mtime.
  static std::string created_of(const stdfs::path& path) {
    // The struct starts zeroed, so if statx fails the mask is 0 and the expected text falls back
    // to the mtime.
    struct statx st {};
    ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st);
    return (st.stx_mask & STATX_BTIME) != 0 ? common::format_rfc3339(st.stx_btime.tv_sec) : kMay2024Text;
  }
  // Each call uses its own runtime and a Developer context whose only listed path is tree_, and
  // blocks until fs_info_call returns.
  ToolCallResult call(json arguments) {
    common::Runtime runtime(2);
    const ToolContext ctx = test::make_tool_context(PermissionProfile::Developer, {tree_});
    return runtime.block_on(fs_info_call(ctx, std::move(arguments)));
  }
  std::string at(std::string_view name) const { return (tree_ / name).string(); }
};

TEST_F(FsInfo, GoldenRepliesForEachKindOfPath) {
  // The worked example: 1,536 bytes of UTF-8 in 42 CRLF lines, read-only.
  std::string forty_two;
  // 41 lines of "line\r\n" at 6 bytes each make 246 bytes, and the last line gets 1536 − 246 − 2 =
  // 1288 'x' bytes plus "\r\n". That is exactly 1536 bytes in 42 lines, printed as 1.5 KiB.
  for (int i = 0; i < 41; ++i) forty_two += "line\r\n";
  forty_two += std::string(1536 - forty_two.size() - 2, 'x') + "\r\n";
  write_file(tree_ / "crlf.txt", forty_two);
  ::chmod((tree_ / "crlf.txt").c_str(), 0444);
  stdfs::create_directories(tree_ / "folder");
  // The byte counts are given explicitly because the contents hold NUL bytes, which would
  // otherwise end the string early.
  write_file(tree_ / "binary.bin", std::string("\x7f"
                                               "ELF\0\0\0",
                                               7));
  write_file(tree_ / "utf16.txt", std::string("\xFF\xFE"
                                              "a\0\n\0b\0",
                                              8));
  write_file(tree_ / "empty.txt", "");
  write_file(tree_ / "plain.txt", "one\ntwo");
  // size_bytes is 14 for the link because its target text "missing-target" is 14 characters.
  stdfs::create_symlink("missing-target", tree_ / "dangling");

  const struct {
    const char* name;
    std::string text;  // {path} stands for the path
    json fields;       // beside created, inside_workspace, modified and path
  } table[] = {
      {"crlf.txt",
       "{path} (file, 1.5 KiB)\n42 lines, UTF-8, CRLF line endings\nModified 2024-05-01T09:30:00Z\nRead-only",
       {{"binary", false},
        {"read_only", true},
        {"size_bytes", 1536},
        {"text", {{"encoding", "UTF-8"}, {"line_ending", "CRLF"}, {"lines", 42}}},
        {"type", "file"}}},
      {"folder",
       "{path} (directory, {size})\nModified 2024-05-01T09:30:00Z",
       {{"read_only", false}, {"type", "directory"}}},
      {"binary.bin",
       "{path} (file, 7 B)\nModified 2024-05-01T09:30:00Z",
       {{"binary", true}, {"read_only", false}, {"size_bytes", 7}, {"text", nullptr}, {"type", "file"}}},
      {"utf16.txt",
       "{path} (file, 8 B)\n2 lines, UTF-16 LE, LF line endings\nModified 2024-05-01T09:30:00Z",
       {{"binary", false},
        {"read_only", false},
        {"size_bytes", 8},
        {"text", {{"encoding", "UTF-16 LE"}, {"line_ending", "LF"}, {"lines", 2}}},
        {"type", "file"}}},
      {"empty.txt",
       "{path} (file, 0 B)\n0 lines, UTF-8, LF line endings\nModified 2024-05-01T09:30:00Z",
       {{"binary", false},
        {"read_only", false},
        {"size_bytes", 0},
        {"text", {{"encoding", "UTF-8"}, {"line_ending", "LF"}, {"lines", 0}}},
        {"type", "file"}}},
      {"plain.txt",
       "{path} (file, 7 B)\n2 lines, UTF-8, LF line endings\nModified 2024-05-01T09:30:00Z",
       {{"binary", false},
        {"read_only", false},
        {"size_bytes", 7},
        {"text", {{"encoding", "UTF-8"}, {"line_ending", "LF"}, {"lines", 2}}},
        {"type", "file"}}},
      // The path policy follows a dangling link; fs_info still describes the link itself.
      {"dangling",
       "{path} (symlink, 14 B)\nModified 2024-05-01T09:30:00Z",
       {{"read_only", false}, {"size_bytes", 14}, {"type", "symlink"}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const stdfs::path path = tree_ / row.name;
    set_mtime(path);
    const auto result = call({{"path", path.string()}});
    ASSERT_TRUE(result.has_value()) << result.error().text();
    std::string text = row.text;
    // 6 is the length of "{path}".
    text.replace(text.find("{path}"), 6, path.string());
    json expected = row.fields;
    // Only the folder row has "{size}"; its size comes from lstat, because it differs between file
    // systems.
    if (const auto size = text.find("{size}"); size != std::string::npos) {
      // A folder's size is its file system's business: the one it reports.
      struct stat st {};
      ::lstat(path.c_str(), &st);
      text.replace(size, 6, common::format_size(static_cast<std::uint64_t>(st.st_size)));
      expected["size_bytes"] = st.st_size;
    }
    EXPECT_EQ(result->text, text);
    // created is filled in per path because whether a birth time exists depends on the file
    // system.
    expected["created"] = created_of(path);
    expected["inside_workspace"] = true;
    expected["modified"] = kMay2024Text;
    expected["path"] = path.string();
    ASSERT_TRUE(result->structured.has_value());
    EXPECT_EQ(*result->structured, expected);
    // fs_info answers with text and a structured value only, never content blocks.
    EXPECT_TRUE(result->content.empty());
  }
}

// inspect_path is called directly with a 10-byte limit, so files of 10 and 11 bytes fall on each
// side of it.
TEST_F(FsInfo, TextAnalysisOnlyForPlainFilesUpToTheLimit) {
  write_file(tree_ / "ten.txt", "0123456789");
  write_file(tree_ / "eleven.txt", "0123456789A");
  ASSERT_EQ(::mkfifo((tree_ / "fifo").c_str(), 0644), 0);
  const auto inspect = [&](std::string_view name) {
    // The second field of ResolvedPath is what the reply reports as inside_workspace, as the false
    // case below shows.
    return inspect_path(policy::ResolvedPath{tree_ / name, true}, /*max_file_bytes=*/10);
  };
  const auto ten = inspect("ten.txt");
  ASSERT_TRUE(ten.has_value());
  EXPECT_TRUE(ten->structured->contains("text")) << "a file of exactly the limit is analysed";
  const auto eleven = inspect("eleven.txt");
  ASSERT_TRUE(eleven.has_value());
  // Above the limit both text and binary are left out, since neither was determined.
  EXPECT_FALSE(eleven->structured->contains("text"));
  EXPECT_FALSE(eleven->structured->contains("binary"));
  // A FIFO is reported from its metadata and never opened (opening it would block).
  const auto fifo = inspect("fifo");
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ((*fifo->structured)["type"], "file");
  EXPECT_FALSE(fifo->structured->contains("text"));

  // A large sparse file is described from its metadata alone.
  const stdfs::path big = tree_ / "big.bin";
  write_file(big, "");
  // 5368709120 is 5 × 1024³, hence "5.0 GiB". resize_file extends the file without writing data,
  // so the test stays cheap.
  stdfs::resize_file(big, 5368709120);
  const auto large = inspect_path(policy::ResolvedPath{big, false}, kMaxFileBytes);
  ASSERT_TRUE(large.has_value());
  EXPECT_TRUE(large->text.starts_with(big.string() + " (file, 5.0 GiB)\nModified "));
  EXPECT_FALSE(large->structured->contains("text"));
  // The ResolvedPath above carries false, and the reply passes it through as inside_workspace.
  EXPECT_EQ((*large->structured)["inside_workspace"], false);
}

TEST_F(FsInfo, Errors) {
  // A mode-0 file is readable by a privileged user, so the test runs through
  // test::rerun_as_unprivileged and stops here when that helper returns true.
  if (test::rerun_as_unprivileged()) return;
  const auto missing = call({{"path", at("missing")}});
  ASSERT_FALSE(missing.has_value());
  // The error gives the path, the system's message for the error and its number, e.g. "(os error
  // 2)" for a missing file.
  EXPECT_EQ(missing.error().text(), "cannot inspect " + at("missing") + ": No such file or directory (os error 2)");

  const auto no_path = call(json::object());
  ASSERT_FALSE(no_path.has_value());
  // Arguments are checked before any path work, so a missing field is reported by name.
  EXPECT_EQ(no_path.error().text(), "invalid arguments: missing field `path`");

  // A file that can be seen but not read fails the whole call.
  write_file(tree_ / "secret.txt", "x");
  ::chmod((tree_ / "secret.txt").c_str(), 0);
  // The file's metadata can still be read with mode 0, but opening it for the text analysis fails,
  // and that fails the whole inspection.
  const auto unreadable = inspect_path(policy::ResolvedPath{tree_ / "secret.txt", true}, kMaxFileBytes);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "cannot read " + at("secret.txt") + ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace quorvel::tools::fs
