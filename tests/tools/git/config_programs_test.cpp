// A repository whose own configuration names programs: nothing runs before the user approves,
// and approving runs what git runs, inside the reading domain: they change nothing outside.
#include "git_fixture.hpp"
#include "tools/git/diff.hpp"
#include "tools/git/status.hpp"
#include "tools/workspace_overview.hpp"

namespace quorvel::tools::git {
namespace {

using testing_support::GitToolTest;

class ConfigProgramsTest : public GitToolTest {
 protected:
  void SetUp() override {
    init_repo();
    for (const char* name : {"fsmonitor", "clean", "textconv"}) {
      const std::string marker = (scratch / (std::string(name) + ".ran")).string();
      const std::string tail = std::string(name) == "textconv" ? "echo converted; cat \"$1\"" : "cat";
      scratch.file(std::string("bin/") + name, "#!/bin/sh\ntouch '" + marker + "'\n" + tail + "\n");
      std::filesystem::permissions(scratch / "bin" / name, std::filesystem::perms::owner_all);
    }
    const std::string bin = (scratch / "bin").string();
    git("config core.fsmonitor '" + bin + "/fsmonitor'");
    git("config filter.mark.clean '" + bin + "/clean'");
    git("config diff.mark.textconv '" + bin + "/textconv'");
    scratch.file("work/.gitattributes", "*.txt filter=mark diff=mark\n");
    scratch.file("work/a.txt", "changed\n");
  }

  bool ran(const char* name) const { return std::filesystem::exists(scratch / (std::string(name) + ".ran")); }
};

TEST_F(ConfigProgramsTest, NothingRunsUnasked) {
  approver->set_answer(ApprovalOutcome::Rejected);
  EXPECT_EQ(text(call(&git_status_call, json::object())),
            "error: the user rejected this action; do not retry it unless the user asks");
  EXPECT_EQ(text(call(&git_diff_call, json::object())),
            "error: the user rejected this action; do not retry it unless the user asks");
  ASSERT_EQ(approver->requests().size(), 2u);
  EXPECT_EQ(approver->requests()[0].summary,
            "Read git data in " + repo.string() + " (the repository's configuration sets filter.mark.clean)");
  // workspace_overview never asks: it leaves the git line out instead.
  auto overview = call(&workspace::workspace_overview_call, json::object());
  ASSERT_TRUE(overview) << text(overview);
  EXPECT_EQ(overview->text.find("\nGit:"), std::string::npos);
  EXPECT_FALSE(ran("fsmonitor"));
  EXPECT_FALSE(ran("clean"));
  EXPECT_FALSE(ran("textconv"));
}

TEST_F(ConfigProgramsTest, ApprovingRunsWhatGitRuns) {
  approver->set_answer(ApprovalOutcome::Approved);
  auto status = call(&git_status_call, json::object());
  ASSERT_TRUE(status) << text(status);
  auto diff = call(&git_diff_call, json::object());
  ASSERT_TRUE(diff) << text(diff);
  EXPECT_NE(diff->text.find("\n converted\n"), std::string::npos) << diff->text;
  // They ran in the reading domain: their marks outside the workspace were never made.
  EXPECT_FALSE(ran("clean"));
  EXPECT_FALSE(ran("textconv"));
  // The file-system monitor stays off whatever the repository says.
  EXPECT_FALSE(ran("fsmonitor"));
}

}  // namespace
}  // namespace quorvel::tools::git
