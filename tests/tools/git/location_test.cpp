// A repository inside the workspace whose work tree or git folder lies elsewhere: the git tools
// ask as for a folder outside, naming where git would really read or write; where git finds no
// repository, nothing runs.
#include "git_fixture.hpp"
#include "tools/git/branch.hpp"
#include "tools/git/commit.hpp"
#include "tools/git/diff.hpp"
#include "tools/git/log.hpp"
#include "tools/git/status.hpp"
#include "tools/workspace_overview.hpp"

namespace quorvel::tools::git {
namespace {

using testing_support::GitToolTest;
namespace stdfs = std::filesystem;

class GitLocationTest : public GitToolTest {
 public:
  GitLocationTest() : elsewhere(scratch / "elsewhere") {}

  /// `elsewhere` as a repository with one commit and a file it has not seen.
  void init_elsewhere() {
    stdfs::create_directories(elsewhere);
    git("init -q -b main", elsewhere);
    scratch.file("elsewhere/theirs.txt", "theirs\n");
    git("add theirs.txt", elsewhere);
    git("commit -q -m theirs", elsewhere);
    scratch.file("elsewhere/secret.txt", "secret\n");
  }

  /// A `.git` file in the workspace folder that sends git to `git_dir`.
  void point_to(const stdfs::path& git_dir) { scratch.file("work/.git", "gitdir: " + git_dir.string() + "\n"); }

  stdfs::path elsewhere;
};

struct PlaceCase {
  const char* name;
  std::function<void(GitLocationTest&)> setup;
  std::string root;  // the workspace root, below the workspace folder ("" for the folder itself)
  ToolHandler handler;
  json arguments;
  std::string answer;
  std::string summary;  // "" when nobody may be asked
};

TEST_F(GitLocationTest, WhereGitReallyWorks) {
  approver->set_answer(ApprovalOutcome::Rejected);
  const std::string rejected = "error: the user rejected this action; do not retry it unless the user asks";
  const std::string work = repo.string();
  const std::string other = elsewhere.string();
  const stdfs::path odd = scratch / "odd\nname";
  const PlaceCase cases[] = {
      {"work_tree_elsewhere_read",
       [&](GitLocationTest& t) {
         t.init_repo();
         t.init_elsewhere();
         t.git("config core.worktree '" + other + "'");
       },
       "", &git_status_call, json::object(), rejected,
       "Read git data in " + work + " (work tree " + other + ") (the repository's configuration sets core.worktree)"},
      {"work_tree_elsewhere_commit",
       [&](GitLocationTest& t) {
         t.init_repo();
         t.init_elsewhere();
         t.git("config core.worktree '" + other + "'");
       },
       "", &git_commit_call, json{{"message", "m"}, {"all", true}}, rejected,
       "Change the git repository in " + work + " (work tree " + other +
           ") (the repository's configuration sets core.worktree)"},
      {"git_folder_elsewhere_diff",
       [](GitLocationTest& t) {
         t.init_elsewhere();
         t.point_to(t.elsewhere / ".git");
       },
       "", &git_diff_call, json::object(), rejected, "Read git data in " + work + " (git folder " + other + "/.git)"},
      {"git_folder_elsewhere_branch",
       [](GitLocationTest& t) {
         t.init_elsewhere();
         t.point_to(t.elsewhere / ".git");
       },
       "", &git_branch_call, json{{"action", "create"}, {"name", "planted"}}, rejected,
       "Change the git repository in " + work + " (git folder " + other + "/.git)"},
      {"root_inside_a_larger_repository", [](GitLocationTest& t) { t.init_repo(); }, "sub", &git_status_call,
       json::object(), rejected,
       "Read git data in " + work + "/sub (work tree " + work + ", git folder " + work + "/.git)"},
      // git prints one path a line: a name holding a line feed cannot be read back, so it is asked.
      {"work_tree_not_readable",
       [&](GitLocationTest& t) {
         t.init_repo();
         stdfs::create_directories(odd);
         t.git("config core.worktree '" + odd.string() + "'");
       },
       "", &git_log_call, json::object(), rejected,
       "Read git data in " + work + " (its work tree and git folder could not be located)"},
      {"inside_everything", [](GitLocationTest& t) { t.init_repo(); }, "", &git_log_call, json{{"max_count", 1}},
       "12e2832 2024-05-01 Quorvel Test: first (HEAD -> main)", ""},
      // git log would read a bare repository elsewhere; git finds no work tree, so nothing runs.
      {"bare_git_folder_elsewhere",
       [&](GitLocationTest& t) {
         t.init_repo();
         t.git("clone -q --bare '" + work + "' '" + other + "'", t.scratch.path());
         stdfs::remove_all(t.repo / ".git");
         t.point_to(t.elsewhere);
       },
       "", &git_log_call, json::object(), "error: git log failed: fatal: this operation must be run in a work tree",
       ""},
      // Outside a repository git diff compares any two files it is given.
      {"no_repository_diff_of_two_files", [](GitLocationTest& t) { t.init_elsewhere(); }, "", &git_diff_call,
       json{{"paths", {other + "/secret.txt", "/dev/null"}}},
       "error: git diff failed: fatal: not a git repository (or any of the parent directories): .git", ""},
      // Given two files and no revision, git diff compares them wherever they lie when either is
      // outside the repository.
      {"diff_of_two_files_outside",
       [](GitLocationTest& t) {
         t.init_repo();
         t.init_elsewhere();
       },
       "", &git_diff_call, json{{"paths", {other + "/secret.txt", "/dev/null"}}},
       "error: git diff failed: fatal: " + other + "/secret.txt: '" + other +
           "/secret.txt' is outside repository at '" + work + "'",
       ""},
      {"broken_configuration",
       [](GitLocationTest& t) {
         t.init_repo();
         std::ofstream(t.repo / ".git/config", std::ios::trunc) << "[core\n";
       },
       "", &git_commit_call, json{{"message", "m"}, {"all", true}},
       "error: git add failed: fatal: bad config line 1 in file .git/config", ""},
  };
  for (const PlaceCase& row : cases) {
    SCOPED_TRACE(row.name);
    for (const stdfs::path& folder : {repo, elsewhere, odd}) stdfs::remove_all(folder);
    stdfs::create_directories(repo / "sub");
    row.setup(*this);
    const stdfs::path root = row.root.empty() ? repo : repo / row.root;
    const ToolContext ctx = test::make_tool_context(PermissionProfile::Developer, {root}, approver);
    const std::size_t before = approver->requests().size();
    EXPECT_EQ(text(call_with(ctx, row.handler, row.arguments)), row.answer);
    const auto requests = approver->requests();
    EXPECT_EQ(requests.size() - before, row.summary.empty() ? 0u : 1u);
    if (!row.summary.empty() && requests.size() > before) {
      EXPECT_EQ(requests.back().summary, row.summary);
    }
  }
}

// Approved, the tool works where git works: the work tree elsewhere.
TEST_F(GitLocationTest, ApprovedReadsTheWorkTreeElsewhere) {
  init_repo();
  scratch.file("elsewhere/secret.txt", "secret\n");
  git("config core.worktree '" + elsewhere.string() + "'");
  auto status = call(&git_status_call, json::object());
  ASSERT_TRUE(status) << text(status);
  EXPECT_EQ(status->structured->at("untracked"), json({"secret.txt"}));
  EXPECT_EQ(approver->requests().size(), 1u);
}

// workspace_overview never asks: a repository that lies elsewhere gets no git line.
TEST_F(GitLocationTest, OverviewLeavesOutARepositoryElsewhere) {
  const std::function<void(GitLocationTest&)> setups[] = {
      [](GitLocationTest& t) {
        t.init_repo();
        t.init_elsewhere();
        t.git("config core.worktree '" + t.elsewhere.string() + "'");
      },
      [](GitLocationTest& t) {
        t.init_elsewhere();
        t.point_to(t.elsewhere / ".git");
      },
  };
  for (const auto& setup : setups) {
    for (const stdfs::path& folder : {repo, elsewhere}) stdfs::remove_all(folder);
    stdfs::create_directories(repo);
    setup(*this);
    auto overview = call(&workspace::workspace_overview_call, json::object());
    ASSERT_TRUE(overview) << text(overview);
    EXPECT_EQ(overview->text.find("\nGit:"), std::string::npos) << overview->text;
  }
  EXPECT_TRUE(approver->requests().empty());
}

}  // namespace
}  // namespace quorvel::tools::git
