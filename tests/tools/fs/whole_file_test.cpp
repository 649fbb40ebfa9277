#include "tools/fs/whole_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "fs_fixture.hpp"

namespace quorvel::tools::fs {
namespace {

using namespace testing_support;
using Kind = WholeFileError::Kind;

TEST(ReadWholeFile, ReadsUpToTheLimitAndRefusesOneByteMore) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  auto exact = read_whole_file(dir / "ten", 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "0123456789");

  auto over = read_whole_file(dir / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::TooLarge);
  EXPECT_EQ(over.error().size, 10U);

  write_file(dir / "empty", "");
  auto empty = read_whole_file(dir / "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ReadWholeFile, SpecialFilesAreRefusedPromptlyWithoutReading) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  // A FIFO without a writer would block open() and read(); /dev/zero never ends.
  for (const auto& path : {dir / "pipe", std::filesystem::path("/dev/zero"), std::filesystem::path("/dev/null")}) {
    auto result = read_whole_file(path, 1024);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().kind, Kind::NotRegular) << path;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  auto folder = read_whole_file(dir.path(), 1024);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, Kind::Directory);
}

TEST(ReadWholeFile, FilesThatUnderstateTheirSizeAreStillBounded) {
  // /proc files report size 0: they are read to their end, but never past the limit.
  auto status = read_whole_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Umask:"), std::string::npos);

  auto cut = read_whole_file("/proc/self/status", 16);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::TooLarge);
  EXPECT_EQ(cut.error().size, 17U) << "reading stops after limit + 1 bytes";
}

TEST(ReadWholeFile, LargeFilesArriveWholeAndAreStillBounded) {
  // Buffers of a mebibyte or more are prepared apart (huge pages, faulted in at once) and never
  // zero-filled: every byte must still be the file's, and the limit still holds.
  TempDir dir;
  std::string bytes(3 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  write_file(dir / "big", bytes);

  auto whole = read_whole_file(dir / "big", bytes.size());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), bytes.size());
  EXPECT_TRUE(*whole == bytes);

  auto over = read_whole_file(dir / "big", bytes.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::TooLarge);
  EXPECT_EQ(over.error().size, bytes.size());
}

TEST(ReadWholeFile, AMissingFileIsAnOpenError) {
  TempDir dir;
  auto result = read_whole_file(dir / "nothing", 10);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Open);
  EXPECT_EQ(result.error().io.text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvel::tools::fs
