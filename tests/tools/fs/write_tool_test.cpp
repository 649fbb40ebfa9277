/*
 * Tests the fs_write tool through the FsToolTest fixture. Each call passes JSON arguments through
 * call or call_with, and each test checks the exact answer text, the bytes left on disk, file
 * inodes and how many undo records the store holds. The cases cover the three modes, with
 * overwrite used when no mode is given. They also cover refusals for bad paths and arguments, the
 * read-only profile, and a previous file too large to record.
 */
#include <gtest/gtest.h>

#include <string>

#include "tool_fixture.hpp"
#include "tools/fs/undo.hpp"
#include "tools/fs/write.hpp"

namespace quorvel::tools::fs {
namespace {

using namespace testing_support;

using FsWrite = FsToolTest;

// Lines are counted as newline-ended pieces plus any unended tail, so "a\n\n" is 2 lines and "one"
// is 1. Bytes are UTF-8 bytes, so "é\r\n" is 2 + 2 = 4.
TEST_F(FsWrite, CreatesFoldersAndCountsBytesAndLines) {
  struct Case {
    std::string content;
    std::string counts;
  } cases[] = {{"", "0 bytes, 0 lines"},     {"one", "3 bytes, 1 lines"},   {"one\n", "4 bytes, 1 lines"},
               {"a\nb", "3 bytes, 2 lines"}, {"a\n\n", "3 bytes, 2 lines"}, {"é\r\n", "4 bytes, 1 lines"}};
  int i = 0;
  for (const Case& c : cases) {
    // Each case gets its own file under new/dir, which does not exist yet, so every call must
    // create the missing folders and answer Created.
    const std::string path = file("new/dir/" + std::to_string(i++) + ".txt");
    EXPECT_EQ(text(call(fs_write_call, {{"path", path}, {"content", c.content}})),
              "Created " + path + " (" + c.counts + ")");
    EXPECT_EQ(read_file(path), c.content);
  }
}

TEST_F(FsWrite, OverwriteReplacesTheFileAndAppendWritesInPlace) {
  // An existing UTF-16 file with CRLF: overwriting writes the content's UTF-8 bytes as given.
  write_file(dir / "f.txt", std::string("\xFF\xFEo\0l\0d\0", 8));
  // The inode tells a file replaced by a new one apart from one written in place: overwrite must
  // change it.
  const ino_t before = inode_of(dir / "f.txt");
  EXPECT_EQ(text(call(fs_write_call, {{"path", file("f.txt")}, {"content", "new\r\n"}})),
            "Overwrote " + file("f.txt") + " (5 bytes, 1 lines)");
  EXPECT_EQ(read_file(dir / "f.txt"), "new\r\n");
  EXPECT_NE(inode_of(dir / "f.txt"), before);

  // Append writes into the existing file, so the inode taken after the overwrite must survive it.
  const ino_t replaced = inode_of(dir / "f.txt");
  EXPECT_EQ(text(call(fs_write_call, {{"path", file("f.txt")}, {"content", "more"}, {"mode", "append"}})),
            "Appended " + file("f.txt") + " (4 bytes, 1 lines)");
  EXPECT_EQ(read_file(dir / "f.txt"), "new\r\nmore");
  EXPECT_EQ(inode_of(dir / "f.txt"), replaced);

  // The object form of an enumeration value names it too.
  EXPECT_EQ(text(call(fs_write_call, {{"path", file("g.txt")}, {"content", "x"}, {"mode", {{"append", nullptr}}}})),
            "Created " + file("g.txt") + " (1 bytes, 1 lines)");
  // One record for each of the three successful writes: the overwrite, the append and the creation
  // of g.txt, which append made because the file was missing.
  EXPECT_EQ(store->count(), 3U);
}

// The refusal is an answer rather than a failed call, the old content stays, and no undo record is
// made for it.
TEST_F(FsWrite, CreateNewRefusesAnExistingFileWithoutRecording) {
  write_file(dir / "taken.txt", "keep");
  EXPECT_EQ(text(call(fs_write_call, {{"path", file("taken.txt")}, {"content", "x"}, {"mode", "create_new"}})),
            "error: " + file("taken.txt") + " already exists; use mode overwrite or fs_edit");
  EXPECT_EQ(read_file(dir / "taken.txt"), "keep");
  EXPECT_EQ(store->count(), 0U);

  // On a free path create_new succeeds, and its single record has no previous content because
  // there was no file before.
  EXPECT_EQ(text(call(fs_write_call, {{"path", file("free.txt")}, {"content", "x"}, {"mode", "create_new"}})),
            "Created " + file("free.txt") + " (1 bytes, 1 lines)");
  ASSERT_EQ(store->count(), 1U);
  EXPECT_FALSE(store->take()->previous.has_value());
}

TEST_F(FsWrite, Refusals) {
  std::filesystem::create_directory(dir / "sub");
  write_file(dir / "plain", "a file");
  // Each row holds a path, a mode and the answer. The rows cover a directory target, a path whose
  // parent is a plain file, where the OS error passes through with its number, and a mode whose
  // letter case does not match, which argument parsing rejects.
  const std::string table[][3] = {
      {file("sub"), "overwrite", "error: " + file("sub") + " is a directory"},
      {file("plain/child"), "overwrite",
       "error: cannot inspect " + file("plain/child") + ": Not a directory (os error 20)"},
      {file("x.txt"), "Append",
       "error: invalid arguments: unknown variant `Append`, expected one of `overwrite`, `append`, `create_new`"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(text(call(fs_write_call, {{"path", row[0]}, {"content", "x"}, {"mode", row[1]}})), row[2]);
  }
  // Leaving out content is an argument error, not an empty write.
  EXPECT_EQ(text(call(fs_write_call, {{"path", file("x.txt")}})), "error: invalid arguments: missing field `content`");

  // The read-only refusal leaves no x.txt, adds no record and leaves plain unchanged.
  const ToolContext read_only = make_context(PermissionProfile::ReadOnly);
  EXPECT_EQ(text(call_with(read_only, fs_write_call, {{"path", file("x.txt")}, {"content", "x"}})),
            std::string("error: ") + std::string(kReadOnlyRefusal));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.txt"));
  EXPECT_EQ(store->count(), 0U);
  EXPECT_EQ(read_file(dir / "plain"), "a file");
}

TEST_F(FsWrite, AFileAboveTheTextLimitIsWrittenWithoutARecord) {
  // The old file is one byte over max_file_bytes, so no checkpoint is kept. The write still
  // succeeds, the store stays empty and fs_undo has nothing to restore.
  write_file(dir / "huge.txt", std::string(context.max_file_bytes + 1, 'h'));
  EXPECT_EQ(text(call(fs_write_call, {{"path", file("huge.txt")}, {"content", "small"}})),
            "Overwrote " + file("huge.txt") + " (5 bytes, 1 lines)");
  EXPECT_EQ(store->count(), 0U);
  EXPECT_EQ(text(call(fs_undo_call, {{"path", file("huge.txt")}})),
            "error: no checkpoint exists for " + file("huge.txt"));
}

}  // namespace
}  // namespace quorvel::tools::fs
