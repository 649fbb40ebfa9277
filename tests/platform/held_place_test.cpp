// The walk every grant takes: the real path it reaches, the links it follows and the ones it
// leaves alone, and the folders it makes, never where a link leads.
#include "platform/held_place.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// A tree with a folder a program may change ("open"), one it may not ("closed"), and links in
// both.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"closed/real/inner", "open", "target"}) dir_.dir(folder);
    fs::create_directory_symlink("real", dir_ / "closed/link");
    fs::create_directory_symlink(dir_ / "target", dir_ / "open/link");
    fs::create_directory_symlink("../closed/real", dir_ / "open/up");
  }
  // Links are followed except in "open".
  WalkRules rules(bool make = false, std::vector<fs::path>* followed = nullptr) const {
    WalkRules walk;
    walk.may_follow_in = [open = dir_ / "open"](const fs::path& folder) { return !path_within(folder, open); };
    walk.make_missing = make;
    walk.followed_in = followed;
    return walk;
  }
  test::TempDir dir_{test::outside_domains()};
};

TEST_F(Walk, ReachesTheRealPathAndHoldsWhatItLooksAt) {
  struct Row {
    const char* given;
    const char* reached;  // relative to the fixture; empty: refused
  };
  const Row rows[] = {
      {"closed/real/inner", "closed/real/inner"},
      {"closed/link/inner", "closed/real/inner"},
      {"closed/real/../link/./inner", "closed/real/inner"},
      {"open/link", ""},
      {"open/up/inner", ""},
  };
  for (const Row& row : rows) {
    std::vector<fs::path> followed;
    auto held = hold_path(dir_ / row.given, rules(false, &followed));
    if (row.reached[0] == '\0') {
      ASSERT_FALSE(held) << row.given;
      EXPECT_EQ(held.error().kind, WalkFailure::Kind::Refused) << row.given;
      continue;
    }
    ASSERT_TRUE(held) << row.given;
    EXPECT_EQ(held->path(), dir_ / row.reached) << row.given;
    EXPECT_TRUE(held->is_folder());
    // What was reached is what is held, though the path moves afterwards.
    struct stat by_descriptor {}, by_path {};
    ASSERT_EQ(::fstat(held->fd(), &by_descriptor), 0);
    ASSERT_EQ(::stat((dir_ / row.reached).c_str(), &by_path), 0);
    EXPECT_EQ(by_descriptor.st_ino, by_path.st_ino) << row.given;
    for (const fs::path& folder : followed) EXPECT_FALSE(path_within(folder, dir_ / "open")) << row.given;
  }
  auto missing = hold_path(dir_ / "closed/none/inner", rules());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, WalkFailure::Kind::Missing);
  WalkRules none;
  none.follow_no_link = true;
  EXPECT_FALSE(hold_path(dir_ / "closed/link", none));
}

TEST_F(Walk, MakesMissingFoldersButNeverThroughALinkItMayNotFollow) {
  auto made = hold_path(dir_ / "closed/link/new/deeper", rules(true));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path(), dir_ / "closed/real/new/deeper");
  EXPECT_TRUE(fs::is_directory(dir_ / "closed/real/new/deeper"));
  EXPECT_FALSE(hold_path(dir_ / "open/link/new", rules(true)));
  EXPECT_FALSE(fs::exists(dir_ / "target/new"));
}

}  // namespace
}  // namespace quorvel::platform
