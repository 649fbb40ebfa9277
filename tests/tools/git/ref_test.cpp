#include <gtest/gtest.h>

#include <string>

#include "tools/git/ref.hpp"

namespace quorvel::tools::git {
namespace {

struct RefCase {
  const char* name;
  std::string value;
  bool valid;
};

const RefCase kRefCases[] = {
    {"parent", "HEAD~1", true},
    {"second_parent", "HEAD^2", true},
    {"symmetric_range", "main...HEAD", true},
    {"tag_range", "v1.0..HEAD", true},
    {"reflog", "HEAD@{1}", true},
    {"upstream", "@{u}", true},
    {"slash_branch", "feature/login", true},
    {"plus_and_colon", "+refs/heads/a:refs/x", true},
    {"inner_hyphen", "fix-1", true},
    {"empty", "", false},
    {"short_option", "-p", false},
    {"long_option", "--output=x", false},
    {"space", "main branch", false},
    {"semicolon", "main;rm", false},
    {"control_character", std::string("ma\x01in"), false},
    {"newline", "main\n", false},
    {"glob", "ref*", false},
    {"backslash", "a\\b", false},
    {"non_ascii", "caf\xC3\xA9", false},
};

TEST(ValidateGitRef, Table) {
  for (const RefCase& row : kRefCases) {
    SCOPED_TRACE(row.name);
    auto result = validate_git_ref(row.value, "revision");
    if (row.valid) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, row.value);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), "invalid arguments: `" + row.value + "` is not a valid revision");
    }
  }
}

TEST(ValidateGitRef, NamesWhatWasChecked) {
  auto result = validate_git_ref("-b", "branch name");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "invalid arguments: `-b` is not a valid branch name");
}

}  // namespace
}  // namespace quorvel::tools::git
