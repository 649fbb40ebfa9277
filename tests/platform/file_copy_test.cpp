/*
 * Tests copy_file in a temporary folder. It must copy contents, permission bits and modification
 * time, and read sources the kernel cannot copy. It refuses links, FIFOs, folders and missing
 * sources without creating the destination. CreateNew fails on any taken name, even a dangling
 * link. Replace puts a new regular file in place of a destination link instead of writing through
 * it, and refuses a hard link to the source. The helpers read files back, lstat them and reduce a
 * result to "ok" or its error text.
 */
#include "platform/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Binary mode returns the bytes unchanged, so the comparison with the written contents is exact.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat describes a link itself rather than its target; a failed call is recorded as a test
// failure and a zeroed struct is returned.
struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Reducing the result to one string lets a single EXPECT_EQ show the error message when a copy
// fails.
std::string error_text(const Expected<void, common::IoError>& result) {
  return result ? std::string("ok") : result.error().text();
}

/// Names in a folder that a failed or finished copy might have left behind.
bool has_leftover(const fs::path& folder) {
  // rfind from position 0 matches only names that begin with .copy-, the prefix of the copy's
  // working files.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().native().rfind(".copy-", 0) == 0) return true;
  }
  return false;
}

TEST(FileCopy, CopiesContentsPermissionBitsAndModificationTime) {
  TempDir dir;
  std::string contents;
  // 300000 bytes of a repeating alphabet, so a copy that stops early or misorders chunks fails the
  // comparison.
  for (int i = 0; i < 300000; ++i) contents += static_cast<char>('a' + i % 26);
  const auto source = dir.file("source.bin", contents);
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
  // Access time first, then modification time; the nonzero nanoseconds check that sub-second
  // precision is carried over.
  const struct timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

  for (const auto mode : {CopyMode::CreateNew, CopyMode::Replace}) {
    const auto destination = dir / (mode == CopyMode::CreateNew ? "new.bin" : "replaced.bin");
    // For Replace the destination already holds other contents, which must be replaced completely.
    if (mode == CopyMode::Replace) dir.file("replaced.bin", "old contents");
    ASSERT_EQ(error_text(copy_file(source, destination, mode)), "ok");

    EXPECT_EQ(read_all(destination), contents);
    const auto info = stat_of(destination);
    // Masking with 07777 compares only permission, setuid, setgid and sticky bits, leaving out the
    // file-type bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);
  }
  EXPECT_FALSE(has_leftover(dir.path()));
}

TEST(FileCopy, ReadsContentsTheKernelCannotCopy) {
  TempDir dir;
  // A pseudo-file reports size 0 and copy_file_range copies nothing from it.
  const auto status_copy = dir / "status";
  ASSERT_EQ(error_text(copy_file("/proc/self/status", status_copy, CopyMode::CreateNew)), "ok");
  EXPECT_NE(read_all(status_copy).find("Name:"), std::string::npos);

  // Across file systems, where the kernel may refuse.
  struct statfs shm {};
  // Skips rather than fails where /dev/shm is absent or not writable, since this case needs a
  // second file system.
  if (::statfs("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm";
  // The process id keeps concurrent test runs from sharing one file name in /dev/shm.
  const fs::path other = fs::path("/dev/shm") / ("quorvel-copy-" + std::to_string(::getpid()));
  { std::ofstream(other, std::ios::binary) << "from another file system"; }
  const auto result = copy_file(other, dir / "other", CopyMode::CreateNew);
  // The file is removed before asserting, so a failed assertion does not leave it in /dev/shm.
  fs::remove(other);
  ASSERT_EQ(error_text(result), "ok");
  EXPECT_EQ(read_all(dir / "other"), "from another file system");
}

TEST(FileCopy, RefusesSourcesThatAreNotRegularFiles) {
  TempDir dir;
  const auto file = dir.file("file", "x");
  fs::create_symlink(file, dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  dir.dir("folder");
  struct Case {
    const char* name;
    std::string error;
  };
  // The link fails with ELOOP, showing the source is opened without following a final link; the
  // FIFO must be refused without blocking on open.
  const Case cases[] = {
      {"link", "Too many levels of symbolic links (os error 40)"},
      {"fifo", std::string(kNotRegularText)},  // and does not wait for a writer
      {"folder", std::string(kNotRegularText)},
      {"missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto destination = dir / (std::string(c.name) + ".copy");
    EXPECT_EQ(error_text(copy_file(dir / c.name, destination, CopyMode::CreateNew)), c.error) << c.name;
    // symlink_status also catches a dangling link, so this checks that nothing at all was created
    // at the destination.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination))) << c.name;
  }
}

TEST(FileCopy, CreateNewLeavesEveryTakenNameAlone) {
  TempDir dir;
  const auto source = dir.file("source", "new");
  const auto existing = dir.file("existing", "old");
  // A dangling link: creating through it would make a file where it points.
  fs::create_symlink(dir / "target-of-dangling", dir / "dangling");

  // Both an existing file and a dangling link give EEXIST, so the destination is created
  // exclusively and a final link is not followed.
  EXPECT_EQ(error_text(copy_file(source, existing, CopyMode::CreateNew)), "File exists (os error 17)");
  EXPECT_EQ(read_all(existing), "old");
  EXPECT_EQ(error_text(copy_file(source, dir / "dangling", CopyMode::CreateNew)), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target-of-dangling")));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
}

TEST(FileCopy, ReplaceSwapsTheNameAndNeverWritesThroughIt) {
  TempDir dir;
  const auto source = dir.file("source", "new");
  const auto other = dir.file("other", "other file");
  fs::create_symlink(dir / "target-of-dangling", dir / "dangling");
  fs::create_symlink(other, dir / "link-to-other");

  // Both links are replaced by a regular file holding the new contents; the target of the dangling
  // link is never created and the linked file keeps its text.
  for (const char* name : {"dangling", "link-to-other"}) {
    ASSERT_EQ(error_text(copy_file(source, dir / name, CopyMode::Replace)), "ok") << name;
    EXPECT_FALSE(fs::is_symlink(dir / name)) << name;
    EXPECT_EQ(read_all(dir / name), "new") << name;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target-of-dangling")));
  EXPECT_EQ(read_all(other), "other file");
  EXPECT_FALSE(has_leftover(dir.path()));
}

TEST(FileCopy, ReplaceRefusesTheSourceUnderAnotherNameAndCleansUpAFailedRename) {
  TempDir dir;
  const auto source = dir.file("source", "precious");
  // A hard link is the same inode under another name, so Replace must report kSameFileText and
  // leave both names holding the original contents.
  fs::create_hard_link(source, dir / "hard-link");
  EXPECT_EQ(error_text(copy_file(source, dir / "hard-link", CopyMode::Replace)), kSameFileText);
  EXPECT_EQ(read_all(source), "precious");
  EXPECT_EQ(read_all(dir / "hard-link"), "precious");

  // A file cannot be renamed over a folder, so the rename fails with EISDIR; its working file must
  // still be removed.
  dir.file("folder/inside", "x");
  EXPECT_EQ(error_text(copy_file(source, dir / "folder", CopyMode::Replace)), "Is a directory (os error 21)");
  EXPECT_FALSE(has_leftover(dir.path()));
}

}  // namespace
}  // namespace quorvel::platform
