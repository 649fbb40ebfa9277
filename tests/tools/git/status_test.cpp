// git_status and the reading tools on real repositories.
#include "git_fixture.hpp"
#include "tools/git/branch.hpp"
#include "tools/git/diff.hpp"
#include "tools/git/log.hpp"
#include "tools/git/show.hpp"
#include "tools/git/status.hpp"

namespace quorvel::tools::git {
namespace {

using testing_support::GitToolTest;

class GitStatusTest : public GitToolTest {
 protected:
  void expect_status(const std::string& text, const std::string& structured) {
    auto result = call(&git_status_call, json::object());
    ASSERT_TRUE(result) << this->text(result);
    EXPECT_EQ(result->text, text);
    ASSERT_TRUE(result->structured);
    EXPECT_EQ(result->structured->dump(), json::parse(structured).dump());
  }
};

TEST_F(GitStatusTest, UpstreamAheadAndBehind) {
  const auto origin = scratch.dir("origin");
  git("init -q -b main", origin);
  scratch.file("origin/a.txt", "1\n");
  git("add a.txt", origin);
  git("commit -q -m one", origin);
  git("clone -q '" + origin.string() + "' .");
  scratch.file("origin/b.txt", "2\n");
  git("add b.txt", origin);
  git("commit -q -m two", origin);
  git("fetch -q");
  scratch.file("work/c.txt", "3\n");
  git("add c.txt");
  git("commit -q -m three");
  expect_status("On branch main (tracking origin/main, 1 ahead, 1 behind)\nWorking tree clean.",
                R"J({"ahead":1,"behind":1,"branch":"main","conflicted":[],"staged":[],"unstaged":[],"untracked":[],
                    "upstream":"origin/main"})J");
}

TEST_F(GitStatusTest, DetachedHead) {
  init_repo();
  git("checkout -q --detach");
  expect_status("On branch (detached)\nWorking tree clean.",
                R"J({"ahead":0,"behind":0,"branch":"(detached)","conflicted":[],"staged":[],"unstaged":[],
                    "untracked":[],"upstream":null})J");
}

TEST_F(GitStatusTest, UnbornBranchWithUntrackedFolder) {
  git("init -q -b trunk");
  scratch.file("work/new dir/x.txt", "x");
  expect_status("On branch trunk\n\nUntracked (1):\n  new dir/",
                R"J({"ahead":0,"behind":0,"branch":"trunk","conflicted":[],"staged":[],"unstaged":[],
                    "untracked":["new dir/"],"upstream":null})J");
}

TEST_F(GitStatusTest, RenameModifiedAndSpaces) {
  init_repo();
  scratch.file("work/old name.txt", "content\n");
  git("add 'old name.txt'");
  git("commit -q -m add");
  git("mv 'old name.txt' 'new  name.txt'");
  scratch.file("work/a.txt", "two\n");
  git("add a.txt");
  scratch.file("work/a.txt", "three\n");
  expect_status("On branch main\n\nStaged (2):\n  a.txt\n  new  name.txt\n\nNot staged (1):\n  a.txt",
                R"J({"ahead":0,"behind":0,"branch":"main","conflicted":[],"staged":["a.txt","new  name.txt"],
                    "unstaged":["a.txt"],"untracked":[],"upstream":null})J");
}

TEST_F(GitStatusTest, MergeConflict) {
  init_repo();
  git("checkout -q -b side");
  scratch.file("work/a.txt", "side\n");
  git("commit -q -am side");
  git("checkout -q main");
  scratch.file("work/a.txt", "main\n");
  git("commit -q -am main");
  const int status = std::system(("git -C '" + repo.string() + "' merge -q side >/dev/null 2>&1").c_str());
  ASSERT_NE(status, 0);
  expect_status("On branch main\n\nConflicted (1):\n  a.txt",
                R"J({"ahead":0,"behind":0,"branch":"main","conflicted":["a.txt"],"staged":[],"unstaged":[],
                    "untracked":[],"upstream":null})J");
}

TEST_F(GitStatusTest, UnusualNamesStayAsGitQuotesThem) {
  init_repo();
  scratch.file("work/line\nbreak", "");
  scratch.file(std::string("work/latin\xE9"), "");
  expect_status("On branch main\n\nUntracked (2):\n  \"latin\\351\"\n  \"line\\nbreak\"",
                R"J({"ahead":0,"behind":0,"branch":"main","conflicted":[],"staged":[],"unstaged":[],
                    "untracked":["\"latin\\351\"","\"line\\nbreak\""],"upstream":null})J");
}

struct ErrorCase {
  const char* name;
  std::function<void(GitToolTest&)> setup;
  ToolHandler handler;
  json arguments;
  std::string starts_with;
};

TEST_F(GitStatusTest, BrokenRepositoriesGiveGitsOwnMessage) {
  const ErrorCase cases[] = {
      {"not_a_repository", [](GitToolTest&) {}, &git_status_call, json::object(),
       "error: git status failed: fatal: not a git repository"},
      {"inside_dot_git",
       [](GitToolTest& t) { t.init_repo(); },
       &git_status_call,
       {{"path", ".git"}},
       "error: git status failed: fatal: cannot use bare repository"},
      {"broken_head",
       [](GitToolTest& t) {
         t.init_repo();
         t.scratch.file("work/.git/HEAD",
                        "ref: refs/heads/\x01"
                        "bad\n");
       },
       &git_log_call, json::object(), "error: git log failed: "},
      {"log_without_commits", [](GitToolTest& t) { t.git("init -q -b main"); }, &git_log_call, json::object(),
       "error: git log failed: fatal: your current branch 'main' does not have any commits yet"},
      {"unknown_revision",
       [](GitToolTest& t) { t.init_repo(); },
       &git_show_call,
       {{"revision", "nope"}},
       "error: git show failed: fatal: bad revision 'nope'"},
      // Arguments far longer than any name: git's own clear refusal, in the workspace folder.
      {"long_path",
       [](GitToolTest& t) { t.init_repo(); },
       &git_status_call,
       {{"path", std::string(10000, 'p')}},
       "error: git status failed: fatal: cannot change to '"},
      {"long_branch_name",
       [](GitToolTest& t) { t.init_repo(); },
       &git_branch_call,
       {{"action", "create"}, {"name", std::string(10000, 'b')}},
       "error: git branch failed: fatal: cannot lock ref 'refs/heads/bbb"},
      {"long_revision",
       [](GitToolTest& t) { t.init_repo(); },
       &git_log_call,
       {{"revision", std::string(10000, 'r')}},
       "error: git log failed: fatal: bad revision 'rrr"},
      {"option_as_revision",
       [](GitToolTest& t) { t.init_repo(); },
       &git_show_call,
       {{"revision", "-p"}},
       "error: invalid arguments: `-p` is not a valid revision"},
  };
  for (const ErrorCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(repo);
    std::filesystem::create_directories(repo);
    row.setup(*this);
    const std::string answer = text(call(row.handler, row.arguments));
    EXPECT_TRUE(answer.starts_with(row.starts_with)) << answer;
  }
}

TEST_F(GitStatusTest, ReadingToolsOnARealHistory) {
  init_repo();
  scratch.file("work/a.txt", "two\n");
  git("commit -q -am second");
  EXPECT_EQ(text(call(&git_log_call, json::object())),
            "e9b0145 2024-05-01 Quorvel Test: second (HEAD -> main)\n12e2832 2024-05-01 Quorvel Test: first");
  EXPECT_EQ(text(call(&git_diff_call, json::object())), "No differences.");
  EXPECT_EQ(text(call(&git_log_call, {{"paths", {"missing"}}})), "No commits.");
  scratch.file("work/a.txt", "three\n");
  EXPECT_EQ(text(call(&git_diff_call, {{"stat", true}})),
            " a.txt | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)");
  EXPECT_EQ(text(call(&git_show_call, {{"stat", true}, {"revision", "HEAD~1"}})).substr(0, 14), "commit 12e2832");
}

// Outside the workspace every reading tool asks first, naming the folder.
TEST_F(GitStatusTest, OutsideTheWorkspaceAsks) {
  const auto outside = scratch.dir("elsewhere");
  git("init -q -b main", outside);
  approver->set_answer(ApprovalOutcome::Rejected);
  EXPECT_EQ(text(call(&git_status_call, {{"path", outside.string()}})),
            "error: the user rejected this action; do not retry it unless the user asks");
  ASSERT_EQ(approver->requests().size(), 1u);
  EXPECT_EQ(approver->requests()[0].tool, "git_status");
  EXPECT_EQ(approver->requests()[0].summary, "Read git data in " + outside.string());
  EXPECT_EQ(approver->requests()[0].risk, Risk::Read);
}

}  // namespace
}  // namespace quorvel::tools::git
