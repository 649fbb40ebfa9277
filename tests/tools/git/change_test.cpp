// git_branch and git_commit on real repositories, under each profile.
#include "git_fixture.hpp"
#include "tools/git/branch.hpp"
#include "tools/git/commit.hpp"

namespace quorvel::tools::git {
namespace {

using testing_support::GitToolTest;

// An empty subclass, so these tests share GitToolTest's fixture under a suite name of their own.
class GitChangeTest : public GitToolTest {};

TEST_F(GitChangeTest, BranchCreateSwitchAndList) {
  init_repo();
  // Create does not change the current branch. Switch answers with its own line followed by git's
  // message, and the listing marks the current branch with an asterisk and indents the others by
  // two spaces.
  EXPECT_EQ(text(call(&git_branch_call, {{"action", "create"}, {"name", "feature/x"}})), "Created branch feature/x");
  EXPECT_EQ(text(call(&git_branch_call, {{"action", "switch"}, {"name", "feature/x"}})),
            "Switched to feature/x\nSwitched to branch 'feature/x'");
  const std::string listed = text(call(&git_branch_call, json::object()));
  EXPECT_TRUE(listed.starts_with("* feature/x ")) << listed;
  EXPECT_NE(listed.find("\n  main "), std::string::npos) << listed;
  // A duplicate create passes git's fatal message through after the error prefix.
  EXPECT_EQ(text(call(&git_branch_call, {{"action", "create"}, {"name", "feature/x"}})),
            "error: git branch failed: fatal: a branch named 'feature/x' already exists");
}

// A repository with no commit has no branch to list, so the call still succeeds and answers with
// empty text.
TEST_F(GitChangeTest, BranchListWithoutCommitsIsEmpty) {
  git("init -q -b main");
  auto result = call(&git_branch_call, json::object());
  ASSERT_TRUE(result) << text(result);
  EXPECT_EQ(result->text, "");
}

TEST_F(GitChangeTest, BranchArgumentErrors) {
  init_repo();
  struct Case {
    const char* name;
    json arguments;
    std::string answer;
    // asked is how many approval requests the call is expected to add.
    std::size_t asked;
  };
  // A leading dash or a space is refused by the tool's own check before git runs. a..b passes that
  // check and is refused by git, as its message shows.
  const Case cases[] = {
      {"no_name", {{"action", "create"}}, "error: invalid arguments: `name` is required", 0},
      {"option_name",
       {{"action", "switch"}, {"name", "-f"}},
       "error: invalid arguments: `-f` is not a valid branch name",
       0},
      {"space_name",
       {{"action", "create"}, {"name", "a b"}},
       "error: invalid arguments: `a b` is not a valid branch name",
       0},
      // The start point is checked after the folder was authorised (asked here: it lies outside).
      {"bad_start_point",
       {{"action", "create"}, {"name", "b"}, {"start_point", "x;y"}, {"path", "OUTSIDE"}},
       "error: invalid arguments: `x;y` is not a valid start point",
       1},
      {"unknown_action",
       {{"action", "delete"}},
       "error: invalid arguments: unknown variant `delete`, expected one of `list`, `create`, `switch`",
       0},
      {"dotted_name",
       {{"action", "create"}, {"name", "a..b"}},
       "error: git branch failed: fatal: 'a..b' is not a valid branch name",
       0},
  };
  const auto outside = scratch.dir("outside");
  for (Case row : cases) {
    SCOPED_TRACE(row.name);
    // The placeholder is replaced with a real folder outside the workspace, so authorisation is
    // asked once before the start point is judged.
    if (row.arguments.contains("path")) row.arguments["path"] = outside.string();
    // Counted as a difference, because the approver keeps the requests from earlier rows.
    const std::size_t before = approver->requests().size();
    EXPECT_EQ(text(call(&git_branch_call, row.arguments)), row.answer);
    EXPECT_EQ(approver->requests().size() - before, row.asked);
  }
}

// Branch other commits a different a.txt, then main gets an uncommitted edit of a.txt. The switch
// would overwrite that edit, so git refuses, its error passes through and the edit stays.
TEST_F(GitChangeTest, SwitchThatWouldOverwriteChangesFails) {
  init_repo();
  git("checkout -q -b other");
  scratch.file("work/a.txt", "other\n");
  git("commit -q -am other");
  git("checkout -q main");
  scratch.file("work/a.txt", "local edit\n");
  const std::string answer = text(call(&git_branch_call, {{"action", "switch"}, {"name", "other"}}));
  EXPECT_TRUE(answer.starts_with("error: git switch failed: error: Your local changes")) << answer;
  EXPECT_EQ(testing_support::read_text(repo / "a.txt"), "local edit\n");
}

struct ProfileCase {
  const char* name;
  PermissionProfile profile;
  bool outside;
  std::string starts_with;
  std::size_t asked;
};

TEST_F(GitChangeTest, CommitUnderEachProfile) {
  // Outside rows use roots holding only other-root, which leaves the repository outside them.
  // Developer then asks once and FullAccess does not ask. ReadOnly refuses without asking.
  const ProfileCase cases[] = {
      {"read_only", PermissionProfile::ReadOnly, false, "error: The device is in the Read-only profile.", 0},
      {"developer_inside", PermissionProfile::Developer, false, "Committed ", 0},
      {"developer_outside_asks", PermissionProfile::Developer, true, "Committed ", 1},
      {"full_access_outside", PermissionProfile::FullAccess, true, "Committed ", 0},
  };
  for (const ProfileCase& row : cases) {
    SCOPED_TRACE(row.name);
    // The repository is rebuilt for each row because an earlier row may already have committed
    // b.txt.
    std::filesystem::remove_all(repo);
    std::filesystem::create_directories(repo);
    init_repo();
    scratch.file("work/b.txt", "b\n");
    ToolContext ctx = row.outside ? test::make_tool_context(row.profile, {scratch.dir("other-root")}, approver)
                                  : make_context(row.profile);
    const std::size_t before = approver->requests().size();
    const std::string answer =
        text(call_with(ctx, &git_commit_call, {{"message", "add b"}, {"paths", {"b.txt"}}, {"path", repo.string()}}));
    EXPECT_TRUE(answer.starts_with(row.starts_with)) << answer;
    EXPECT_EQ(approver->requests().size() - before, row.asked);
    if (row.asked > 0) {
      EXPECT_EQ(approver->requests().back().summary, "Change the git repository in " + repo.string());
      EXPECT_EQ(approver->requests().back().risk, Risk::Write);
    }
  }
}

TEST_F(GitChangeTest, CommitTextAndFailures) {
  init_repo();
  scratch.file("work/b.txt", "b\n");
  // all=true stages the untracked b.txt first. The answer ends with the subject and git's stat
  // summary for the commit.
  const std::string answer = text(call(&git_commit_call, {{"message", "add b"}, {"all", true}}));
  EXPECT_TRUE(answer.starts_with("Committed ")) << answer;
  EXPECT_TRUE(answer.ends_with(" add b\n\n b.txt | 1 +\n 1 file changed, 1 insertion(+)")) << answer;
  // A message made only of white space counts as empty.
  EXPECT_EQ(text(call(&git_commit_call, {{"message", " \n "}})), "error: invalid arguments: `message` is empty");
  // With nothing staged, git commit itself fails and its output is passed through.
  const std::string nothing = text(call(&git_commit_call, {{"message", "again"}}));
  EXPECT_TRUE(nothing.starts_with("error: git commit failed: On branch main")) << nothing;
  // A path that git add cannot match fails at staging, before any commit.
  const std::string missing = text(call(&git_commit_call, {{"message", "m"}, {"paths", {"nope.txt"}}}));
  EXPECT_EQ(missing, "error: git add failed: fatal: pathspec 'nope.txt' did not match any files");
}

TEST_F(GitChangeTest, ANulInAMessageOrAPathCommitsAndStagesNothing) {
  // Cut at the NUL, `a\0b` would be committed as `a` and `b.txt\0x` would stage b.txt.
  init_repo();
  scratch.file("work/b.txt", "b\n");
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    json arguments;
    std::string answer;
  };
  const Case cases[] = {
      {"message",
       {{"message", "a" + nul + "b"}, {"all", true}},
       "error: invalid arguments: cannot run git: an argument holds a NUL character (after `a`), which no program can "
       "receive"},
      {"path",
       {{"message", "m"}, {"paths", {"b.txt" + nul + "x"}}},
       "error: invalid arguments: cannot run git: an argument holds a NUL character (after `b.txt`), which no program "
       "can receive"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text(call(&git_commit_call, row.arguments)), row.answer);
  }
  // Still the one first commit, and nothing staged.
  git("rev-list --count HEAD | grep -qx 1");
  // diff --cached --quiet exits non-zero when anything is staged, and the grep before it does so
  // unless HEAD has exactly one commit. Together they show both refusals came before git could
  // run.
  git("diff --cached --quiet");
}

}  // namespace
}  // namespace quorvel::tools::git
