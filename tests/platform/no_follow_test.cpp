/*
 * Checks that opening a folder without following symbolic links gives the same result on four
 * routes: an absolute path through open_folder_no_follow and through the walk from AT_FDCWD, and a
 * path relative to a base descriptor through open_folder_beneath and through the walk from that
 * base.
 */
#include "platform/no_follow.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

/// "ok" with the folder reached, or the error's text.
std::string outcome(const Expected<OwnedFd, common::IoError>& opened, const fs::path& expected) {
  if (!opened) return opened.error().text();
  struct stat got {}, want{};
  // Comparing device and inode makes "ok" mean the very folder expected was opened, not just any
  // folder.
  if (::fstat(opened->get(), &got) != 0 || ::stat(expected.c_str(), &want) != 0) return "cannot compare";
  return got.st_dev == want.st_dev && got.st_ino == want.st_ino ? "ok" : "another folder";
}

// The kernel's openat2 and the step-by-step walk that stands in for it must agree: a link at any
// component is refused, never followed.
TEST(NoFollow, RefusesALinkAnywhereOnBothRoads) {
  test::TempDir tmp;
  tmp.dir("a/b/c");
  tmp.file("file", "x");
  fs::create_symlink(tmp / "a", tmp / "link-to-a");
  fs::create_symlink("b", tmp / "a/blink");
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  // A link is refused with error 40 wherever it sits, even a dangling one whose target is never
  // looked up.
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const std::string not_dir = "Not a directory (os error 20)";
  struct Row {
    const char* path;
    std::string result;
  };
  const Row rows[] = {
      {"a/b/c", "ok"},
      {"link-to-a/b", loop},
      {"a/blink", loop},
      {"a/blink/c", loop},
      {"dangling", loop},
      {"file", not_dir},
      {"file/x", not_dir},
      {"missing/x", "No such file or directory (os error 2)"},
  };
  // The base is the temporary folder itself, so each relative row names the same folder as its
  // absolute form.
  const OwnedFd base(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto absolute = tmp / row.path;
    EXPECT_EQ(outcome(open_folder_no_follow(absolute), absolute), row.result);
    EXPECT_EQ(outcome(detail::walk_no_follow(AT_FDCWD, absolute), absolute), row.result);
    EXPECT_EQ(outcome(open_folder_beneath(base.get(), row.path), absolute), row.result);
    EXPECT_EQ(outcome(detail::walk_no_follow(base.get(), row.path), absolute), row.result);
  }
  // An empty relative path opens the base itself.
  EXPECT_EQ(outcome(open_folder_beneath(base.get(), ""), tmp.path()), "ok");
  // Climbing out with "../" or giving an absolute path is refused with error 18: beneath never
  // leaves the base.
  EXPECT_EQ(outcome(open_folder_beneath(base.get(), "../"), tmp.path()), "Invalid cross-device link (os error 18)");
  EXPECT_EQ(outcome(open_folder_beneath(base.get(), tmp.path()), tmp.path()), "Invalid cross-device link (os error 18)");
  // A relative path is refused here with error 22.
  EXPECT_EQ(outcome(open_folder_no_follow("a"), tmp.path()), "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace quorvel::platform
