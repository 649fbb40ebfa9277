/*
 * Tests the atomic file writer. It writes bytes into a dotted temporary file beside the target,
 * then moves that file over the target in one rename. Each test builds a ReachedPlace for the
 * target through place_of: the folder opened as a descriptor, plus the target's name, full path
 * and whether it exists. The tests then check the result text, the target's contents, inode and
 * mode, and that no temporary file is left behind. The name tests drive detail::atomic_write_at
 * with a TempNameSource whose draw and reseed callbacks are counted, which pins the retry limit
 * and the point of reseeding.
 */
#include "tools/fs/atomic_write.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/runtime.hpp"
#include "fs_fixture.hpp"
#include "support/unprivileged.hpp"

namespace quorvel::tools::fs {
namespace {

using namespace testing_support;
using ::testing::MatchesRegex;

std::string error_text(const Expected<void, ToolError>& result) {
  // Successes read as "(success)", so an unexpected success shows up as a mismatch against the
  // expected error text rather than as an access to an absent error.
  return result ? std::string("(success)") : result.error().text();
}

// The place the file tools reach for `target`: its folder (made when missing) open, and its name.
ReachedPlace place_of(const std::filesystem::path& target) {
  // Parent folders are created first so tests can target nested paths such as a/b/new.txt, and so
  // open below has a folder to return a descriptor for.
  std::filesystem::create_directories(target.parent_path());
  ReachedPlace place;
  // O_PATH opens the folder only as an anchor for calls relative to it, not for reading; O_CLOEXEC
  // keeps the descriptor out of child processes.
  place.folder = platform::OwnedFd(::open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  place.name = target.filename().native();
  place.path = target;
  // exists is sampled at this moment, so the place must be built after any file the test creates
  // beforehand.
  place.exists = std::filesystem::exists(target);
  return place;
}

Expected<void, ToolError> write_at(const std::filesystem::path& target, std::string_view bytes,
                                   ReplaceMode mode = ReplaceMode::Replace) {
  // A fresh ReachedPlace is built for every call, so exists reflects the target at the time of the
  // write.
  return atomic_write_at(place_of(target), bytes, mode);
}

TEST(AtomicWrite, ReplacesInOneStepAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto target = dir / "a/b/new.txt";
  ASSERT_TRUE(write_at(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_FALSE(has_temp_file(target.parent_path()));

  // A different inode after the second write shows a rename replaced the file rather than a
  // rewrite of the same inode; writing empty bytes also checks that zero-length contents take the
  // same path.
  const ino_t before = inode_of(target);
  ASSERT_TRUE(write_at(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_NE(inode_of(target), before) << "the old file must be replaced, not rewritten in place";
  // Only new.txt remains, so the temporary file was renamed onto the target and not left beside
  // it.
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"new.txt"});
}

TEST(AtomicWrite, KeepsTheOldPermissionBitsButNeverWidensThem) {
  TempDir dir;
  struct Case {
    unsigned before;
    unsigned after;
  } cases[] = {{0640, 0640}, {0600, 0600}, {0755, 0755}, {04755, 0755}, {0200, 0200}};
  for (const Case& c : cases) {
    const auto target = dir / "perm.txt";
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
    ASSERT_TRUE(write_at(target, "new"));
    EXPECT_EQ(mode_of(target), c.after) << std::oct << c.before;
    // Removing the file gives each case a freshly written file to chmod.
    std::filesystem::remove(target);
  }
}

TEST(AtomicWrite, ANewFileGetsTheUsualModeLessTheUmask) {
  TempDir dir;
  // With umask 027 a new file gets 0666 & ~027 = 0640. The mask is restored before any assertion,
  // so a failing check cannot leave the process umask changed.
  const mode_t old_mask = ::umask(027);
  auto result = write_at(dir / "fresh.txt", "x");
  ::umask(old_mask);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(mode_of(dir / "fresh.txt"), 0640U);
}

TEST(AtomicWrite, ATargetWithoutWriteBitIsRefusedAndLeftAlone) {
  TempDir dir;
  const auto target = dir / "locked.txt";
  write_file(target, "keep me");
  ::chmod(target.c_str(), 0444);
  auto result = write_at(target, "overwritten");
  EXPECT_EQ(error_text(result), "cannot replace " + target.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_FALSE(has_temp_file(dir.path()));
}

TEST(AtomicWrite, ARenameOntoAFolderNamesTheTargetAndCleansUp) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder/inside");
  // The target is a non-empty folder, so the final rename fails with EISDIR (os error 21), and the
  // temporary file written before it must still be removed.
  auto result = write_at(dir / "folder", "x");
  EXPECT_EQ(error_text(result), "cannot replace " + (dir / "folder").string() + ": Is a directory (os error 21)");
  EXPECT_FALSE(has_temp_file(dir.path()));
}

/// Lowers the file-size limit of this process for one scope, so that writes past it fail with
/// EFBIG instead of killing the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process; ignoring it makes a write past the limit
    // return EFBIG instead. The previous handler is kept for the destructor.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    // Only the soft limit is lowered, so the destructor can put back the saved value without
    // privilege.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // Restores both the saved limit and the saved handler when the scope ends.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST(AtomicWrite, AFailedWriteNamesTheTemporaryFileRemovesItAndKeepsTheTarget) {
  TempDir dir;
  const auto target = dir / "big.txt";
  write_file(target, "old contents");
  Expected<void, ToolError> result;
  {
    // The limit exists only inside this block, so read_file and the checks below run under the
    // normal limit. Four bytes is less than the 20 bytes written.
    FileSizeLimit limit(4);
    result = write_at(target, "more than four bytes");
  }
  // Escapes regex metacharacters in the folder path so that it matches literally. It then appends
  // the temporary-name pattern: a dot, a fixed prefix, six alphanumerics and .tmp.
  const std::string tmp = std::regex_replace(dir.path().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          R"(/\.quorvel-[A-Za-z0-9]{6}\.tmp)";
  EXPECT_THAT(error_text(result),
              MatchesRegex("cannot write " + tmp + ": File too large \\(os error 27\\) at path \"" + tmp + "\""));
  EXPECT_EQ(read_file(target), "old contents");
  EXPECT_FALSE(has_temp_file(dir.path()));
}

TEST(AtomicWrite, CreateNewNeverReplacesAFileThatAppeared) {
  TempDir dir;
  const auto target = dir / "raced.txt";
  write_file(target, "someone else's");
  // The target already exists, so CreateNew must fail with the hint about overwrite mode or
  // fs_edit and leave the other writer's contents in place.
  auto result = write_at(target, "ours", ReplaceMode::CreateNew);
  EXPECT_EQ(error_text(result), target.string() + " already exists; use mode overwrite or fs_edit");
  EXPECT_EQ(read_file(target), "someone else's");
  EXPECT_FALSE(has_temp_file(dir.path()));

  // A target that is absent when the call is made is created normally under CreateNew.
  ASSERT_TRUE(write_at(dir / "fresh.txt", "ours", ReplaceMode::CreateNew));
  EXPECT_EQ(read_file(dir / "fresh.txt"), "ours");
}

TEST(AtomicWrite, AnUnwritableFolderFailsAtTheTemporaryFile) {
  // When rerun_as_unprivileged returns true this run stops here; the folder-mode refusal below
  // only takes effect without privilege.
  if (test::rerun_as_unprivileged()) return;
  TempDir dir;
  std::filesystem::create_directory(dir / "shut");
  ::chmod((dir / "shut").c_str(), 0555);
  const std::string text = error_text(write_at(dir / "shut/x.txt", "x"));
  const std::string folder = (dir / "shut").string();
  EXPECT_THAT(text, MatchesRegex("cannot create a temporary file in " + folder +
                                 ": Permission denied \\(os error 13\\) at path \"" + folder +
                                 "/\\.quorvel-[A-Za-z0-9]{6}\\.tmp\""));
  // The folder stays empty because no temporary file was ever created.
  EXPECT_EQ(names_in(dir / "shut"), std::set<std::string>{});
}

TEST(AtomicWriteNames, AreDottedSixCharactersFromTheAlphabetAndDiffer) {
  // This is the default name source. Requiring more than 195 distinct names out of 200 draws
  // allows a few collisions but catches a source that repeats itself.
  auto names = detail::default_temp_names();
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = names.draw();
    EXPECT_THAT(name, MatchesRegex(R"(\.quorvel-[A-Za-z0-9]{6}\.tmp)"));
    seen.insert(name);
  }
  EXPECT_GT(seen.size(), 195U);
}

TEST(AtomicWriteNames, AllNamesTakenGivesUpAfter65536AttemptsReseedingBeforeTheFourth) {
  TempDir dir;
  // Creating the only name the source will return makes every creation attempt collide with an
  // existing file.
  write_file(dir / ".quorvel-AAAAAA.tmp", "taken");
  int draws = 0;
  int reseeded_at = -1;
  // The draw callback counts calls and always returns the taken name; the reseed callback records
  // how many draws had happened when it ran.
  detail::TempNameSource names{[&] {
                                 ++draws;
                                 return std::string(".quorvel-AAAAAA.tmp");
                               },
                               [&] { reseeded_at = draws; }};
  auto result = detail::atomic_write_at(place_of(dir / "t.txt"), "x", ReplaceMode::Replace, names);
  EXPECT_EQ(error_text(result), "cannot create a temporary file in " + dir.path().string() +
                                    ": too many temporary files exist at path \"" + dir.path().string() + "\"");
  // 65536 draws fixes the attempt limit. reseeded_at equal to 3 shows the reseed ran after the
  // third collision and before the fourth draw.
  EXPECT_EQ(draws, 65536);
  EXPECT_EQ(reseeded_at, 3);
}

TEST(AtomicWriteNames, OtherCreationFailuresStopAtOnceAndNameTheTemporaryPath) {
  TempDir dir;
  // A name inside a missing folder makes creation fail with ENOENT. Unlike a name collision this
  // is not retried, and the error carries the full temporary path.
  detail::TempNameSource names{[] { return std::string("missing/.quorvel-BBBBBB.tmp"); }, [] {}};
  auto result = detail::atomic_write_at(place_of(dir / "t.txt"), "x", ReplaceMode::Replace, names);
  EXPECT_EQ(error_text(result), "cannot create a temporary file in " + dir.path().string() +
                                    ": No such file or directory (os error 2) at path \"" + dir.path().string() +
                                    "/missing/.quorvel-BBBBBB.tmp\"");
}

}  // namespace
}  // namespace quorvel::tools::fs
