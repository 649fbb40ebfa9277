// The git tools against a fake git that records what it is given: the exact command line of
// every tool variant, the environment, standard input, and what happens around the run
// (failures, time-out, a missing program).
#include <signal.h>

#include <chrono>
#include <thread>

#include "git_fixture.hpp"
#include "platform/process_job.hpp"
#include "tools/git/branch.hpp"
#include "tools/git/commit.hpp"
#include "tools/git/diff.hpp"
#include "tools/git/log.hpp"
#include "tools/git/runner.hpp"
#include "tools/git/show.hpp"
#include "tools/git/status.hpp"
#include "tools/output_limits.hpp"

namespace quorvel::tools::git {
namespace {

using testing_support::FakeGit;
using testing_support::GitToolTest;
using testing_support::ScopedEnv;
using Argv = std::vector<std::string>;

// Adds nothing to GitToolTest. Each test installs a FakeGit first on PATH, and every run it sees
// is numbered from 0 in its record folder.
class FakeGitTest : public GitToolTest {};

// One tool call and the git runs it must make, in order. The runner's looks at the repository's
// location and configuration are left out because FakeGit::calls() skips them.
struct ArgvCase {
  const char* name;
  ToolHandler handler;
  json arguments;
  std::vector<Argv> runs;  // after "-C <repo>"
};

TEST_F(FakeGitTest, EveryVariantsCommandLine) {
  const std::string log_format = "--format=%h %ad %an: %s%d";
  // The rows pin the argument rules. max_count 0 becomes -n 1 and 1000 becomes -n 200. Paths go
  // after "--", so "-x" and "-b" are not read as options. switch drops start_point, commit with
  // all adds --all and ignores paths, and each commit row ends with a log -1 run for the summary.
  const ArgvCase cases[] = {
      {"status",
       &git_status_call,
       json::object(),
       {{"status", "--porcelain=v2", "--branch", "--untracked-files=normal"}}},
      {"log_default",
       &git_log_call,
       json::object(),
       {{"log", "--no-color", "--date=short", log_format, "-n", "20", "--"}}},
      {"log_zero_and_paths",
       &git_log_call,
       {{"max_count", 0}, {"revision", "v1.0..HEAD"}, {"paths", {"-x", "a b"}}},
       {{"log", "--no-color", "--date=short", log_format, "-n", "1", "v1.0..HEAD", "--", "-x", "a b"}}},
      {"log_above_max",
       &git_log_call,
       {{"max_count", 1000}},
       {{"log", "--no-color", "--date=short", log_format, "-n", "200", "--"}}},
      {"diff_default", &git_diff_call, json::object(), {{"diff", "--no-color", "--no-ext-diff", "--"}}},
      {"diff_everything",
       &git_diff_call,
       {{"staged", true}, {"stat", true}, {"revision", "main...HEAD"}, {"paths", {"src"}}},
       {{"diff", "--no-color", "--no-ext-diff", "--cached", "--stat", "main...HEAD", "--", "src"}}},
      {"diff_two_paths",
       &git_diff_call,
       {{"paths", {"a", "b"}}},
       {{"diff", "--no-color", "--no-ext-diff", "--", "a", "b", "a"}}},
      {"show_default", &git_show_call, json::object(), {{"show", "--no-color", "--no-ext-diff", "HEAD", "--"}}},
      {"show_stat",
       &git_show_call,
       {{"revision", "HEAD~1"}, {"stat", true}},
       {{"show", "--no-color", "--no-ext-diff", "--stat", "HEAD~1", "--"}}},
      {"branch_list", &git_branch_call, json::object(), {{"branch", "--list", "-vv", "--no-color"}}},
      {"branch_create", &git_branch_call, {{"action", "create"}, {"name", "feature/x"}}, {{"branch", "feature/x"}}},
      {"branch_create_at",
       &git_branch_call,
       {{"action", "create"}, {"name", "b"}, {"start_point", "HEAD~2"}},
       {{"branch", "b", "HEAD~2"}}},
      {"branch_switch",
       &git_branch_call,
       {{"action", "switch"}, {"name", "b"}, {"start_point", "ignored"}},
       {{"switch", "b"}}},
      {"commit_staged",
       &git_commit_call,
       {{"message", " msg "}},
       {{"commit", "--no-edit", "-m", " msg "}, {"log", "-1", "--format=%h %s", "--stat", "--no-color"}}},
      {"commit_paths",
       &git_commit_call,
       {{"message", "m"}, {"paths", {"a", "-b"}}},
       {{"add", "--", "a", "-b"},
        {"commit", "--no-edit", "-m", "m"},
        {"log", "-1", "--format=%h %s", "--stat", "--no-color"}}},
      {"commit_all_wins",
       &git_commit_call,
       {{"message", "m"}, {"all", true}, {"paths", {"a"}}},
       {{"add", "--all"}, {"commit", "--no-edit", "-m", "m"}, {"log", "-1", "--format=%h %s", "--stat", "--no-color"}}},
  };
  for (const ArgvCase& row : cases) {
    SCOPED_TRACE(row.name);
    // This TempDir shadows the fixture's scratch, so each row's FakeGit starts with an empty
    // record folder and its runs count from 0 again. The context still targets the fixture's repo.
    test::TempDir scratch;
    FakeGit fake(scratch, "exit 0");
    auto result = call(row.handler, row.arguments);
    ASSERT_TRUE(result) << text(result);
    std::vector<Argv> expected;
    for (const Argv& run : row.runs) {
      // Rebuilds the whole argv so the table rows need not repeat the repository path.
      Argv full = {"-C", repo.string()};
      full.insert(full.end(), run.begin(), run.end());
      expected.push_back(std::move(full));
    }
    // A mismatch means the tool's own runs differ in count, order or arguments, since the two
    // looks are already filtered out.
    EXPECT_EQ(fake.calls(), expected);
  }
}

// The user's single GIT_CONFIG_COUNT entry stays at index 0 and the runner appends its keys after
// it. That raises the count from 1 to 5, or to 6 once core.hooksPath is added.
TEST_F(FakeGitTest, EnvironmentAndStandardInput) {
  ScopedEnv user_config("GIT_CONFIG_COUNT", "1");
  ScopedEnv user_key("GIT_CONFIG_KEY_0", "user.name");
  ScopedEnv user_value("GIT_CONFIG_VALUE_0", "Someone");
  // Secret-named variables go, as they do for a shell's children; others stay.
  ScopedEnv secret("QUORVEL_SCRUB_API_KEY", "k");
  // A lower-case "token" name is dropped as well, while QUORVEL_SCRUB_PLAIN survives.
  ScopedEnv token("QUORVEL_SCRUB_token", "t");
  ScopedEnv plain("QUORVEL_SCRUB_PLAIN", "p");
  // FakeGit records only the names its grep pattern matches, sorted, so only those names are
  // compared.
  FakeGit fake(scratch, "exit 0");
  ASSERT_TRUE(call(&git_status_call, json::object()));
  const std::string safe_keys =
      "GIT_CONFIG_KEY_0=user.name\nGIT_CONFIG_KEY_1=core.fsmonitor\nGIT_CONFIG_KEY_2=safe.bareRepository\n"
      "GIT_CONFIG_KEY_3=gc.auto\nGIT_CONFIG_KEY_4=maintenance.auto\n";
  const std::string safe_values =
      "GIT_CONFIG_VALUE_0=Someone\nGIT_CONFIG_VALUE_1=false\nGIT_CONFIG_VALUE_2=explicit\nGIT_CONFIG_VALUE_3=0\n"
      "GIT_CONFIG_VALUE_4=false\n";
  // GIT_PAGER is listed with an empty value, so the runner must set it to empty rather than leave
  // it unset.
  const std::string rest =
      "GIT_OPTIONAL_LOCKS=0\nGIT_PAGER=\nGIT_TERMINAL_PROMPT=0\nNO_COLOR=1\nQUORVEL_SCRUB_PLAIN=p\n";
  // Runs 0 and 1 are the looks at where the repository lies and at its configuration, run 2 the
  // status itself, which nobody was asked about: it gets the empty hooks folder.
  EXPECT_EQ(fake.env(0), "CARGO_TERM_COLOR=never\nGIT_CONFIG_COUNT=5\n" + safe_keys + safe_values + rest);
  EXPECT_EQ(fake.env(1), fake.env(0));
  EXPECT_EQ(fake.env(2), "CARGO_TERM_COLOR=never\nGIT_CONFIG_COUNT=6\n" + safe_keys +
                             "GIT_CONFIG_KEY_5=core.hooksPath\n" + safe_values +
                             "GIT_CONFIG_VALUE_5=" + empty_hooks_folder().native() + "\n" + rest);
  // The empty hooks folder lies under XDG_DATA_HOME, which the fixture points at
  // scratch/home/.local/share.
  EXPECT_EQ(empty_hooks_folder(), scratch / "home/.local/share/quorvel/no-hooks");
  // The script's cat reached end of input with nothing read, so the status run was given no input.
  EXPECT_EQ(fake.stdin_text(2), "");
}

// The shell text FakeGit runs for the log call, and the exact text git_log_call must answer.
struct FailureCase {
  const char* name;
  std::string script;
  std::string expected;
};

// Error detail is the trimmed stderr. When stderr is blank, trimmed stdout takes its place, and
// with both blank or a death by signal the detail is empty. A successful log of only blanks
// answers "No commits.", trailing blank lines go while leading spaces stay, and an invalid byte
// becomes U+FFFD.
TEST_F(FakeGitTest, FailuresAndOutputShaping) {
  const FailureCase cases[] = {
      {"stderr_detail", "echo '  fatal: bad revision  ' >&2; echo out; exit 128",
       "error: git log failed: fatal: bad revision"},
      {"stdout_when_stderr_blank", "echo ' \n' >&2; printf '\\n nothing to say \\n'; exit 1",
       "error: git log failed: nothing to say"},
      {"both_blank", "exit 2", "error: git log failed: "},
      {"killed_by_signal", "kill -9 $$", "error: git log failed: "},
      {"empty_log", "printf '  \\n\\n'", "No commits."},
      {"trailing_blank_removed", "printf '  a1 line\\n\\n\\n'", "  a1 line"},
      {"invalid_utf8", "printf 'caf\\351 x'", "caf\uFFFD x"},
  };
  for (const FailureCase& row : cases) {
    SCOPED_TRACE(row.name);
    test::TempDir scratch;
    FakeGit fake(scratch, row.script);
    EXPECT_EQ(text(call(&git_log_call, json::object())), row.expected);
  }
}

// 1,250,000 lines of 32 bytes make 40,000,000 bytes. The reply must equal truncate_output of the
// whole text, so cutting while reading has to keep what cutting afterwards keeps.
TEST_F(FakeGitTest, HugeDiffIsCutWhileRead) {
  // About 40 MiB of diff: the reply is what cutting the whole output gives.
  FakeGit fake(scratch, "yes '+a changed line of a large diff' | head -n 1250000");
  auto result = call(&git_diff_call, json::object());
  ASSERT_TRUE(result) << text(result);
  std::string whole;
  for (int i = 0; i < 1250000; ++i) whole += "+a changed line of a large diff\n";
  // The expected text drops the final newline to match the tool's reply.
  whole.pop_back();
  EXPECT_EQ(result->text, truncate_output(whole, context.max_output_bytes));
}

// 70,000,000 bytes pass the 64 MiB cap (67,108,864 bytes). Unlike diff above, status answers with
// an error rather than a cut reply.
TEST_F(FakeGitTest, StatusPastTheCapFailsCleanly) {
  FakeGit fake(scratch, "head -c 70000000 /dev/zero | tr '\\0' 'x'");
  EXPECT_EQ(text(call(&git_status_call, json::object())), "error: git status wrote more than 64 MiB of output");
}

TEST_F(FakeGitTest, CommitSummaryFailureStillReportsTheCommit) {
  // "$3" is the subcommand after "-C dir", so only the summary run fails. The answer carries no
  // "error: " prefix: the commit is still reported as done.
  FakeGit fake(scratch, "[ \"$3\" = log ] && { echo 'fatal: broken' >&2; exit 128; }; exit 0");
  EXPECT_EQ(text(call(&git_commit_call, {{"message", "m"}})),
            "Committed, but the new commit's summary could not be read: git log failed: fatal: broken");
}

TEST_F(FakeGitTest, MissingGit) {
  // PATH names only a folder that does not exist, so no git can be found.
  ScopedEnv path("PATH", (scratch / "nothing-here").string());
  EXPECT_EQ(text(call(&git_status_call, json::object())),
            "error: cannot run git (is it installed?): program not found");
}

// Under read-only a change is refused before git starts at all, so a missing git changes nothing.
TEST_F(FakeGitTest, ReadOnlyRefusesChangesBeforeGitRuns) {
  const std::string refused =
      "error: The device is in the Read-only profile. The user can switch to the Developer profile from the "
      "Quorvel tray menu.";
  struct Change {
    const char* name;
    ToolHandler handler;
    json arguments;
  };
  const Change changes[] = {
      {"commit", &git_commit_call, {{"message", "m"}, {"all", true}}},
      {"branch_create", &git_branch_call, {{"action", "create"}, {"name", "b"}}},
      {"branch_switch", &git_branch_call, {{"action", "switch"}, {"name", "b"}}},
  };
  // Two passes per change. The first shows FakeGit saw no run at all, not even the location looks.
  // The second, with git gone from PATH, still gets the same refusal.
  const ToolContext read_only = make_context(PermissionProfile::ReadOnly);
  for (const Change& row : changes) {
    SCOPED_TRACE(row.name);
    {
      test::TempDir scratch;
      FakeGit fake(scratch, "exit 0");
      EXPECT_EQ(text(call_with(read_only, row.handler, row.arguments)), refused);
      EXPECT_EQ(fake.runs(), 0u);
    }
    // The inner block's FakeGit has already put PATH back. This override lasts until the end of
    // the loop body.
    ScopedEnv path("PATH", (scratch / "nothing-here").string());
    EXPECT_EQ(text(call_with(read_only, row.handler, row.arguments)), refused);
  }
  // The profile refuses before any approval is requested.
  EXPECT_TRUE(approver->requests().empty());
}

// A git that hangs, with a child of its own: both are gone once the limit passes.
TEST_F(FakeGitTest, TimeOutKillsGitAndItsChildren) {
  // Starts a sleeping child in the background, writes its pid and the script's own pid, then
  // sleeps itself, so only a kill ends the run early.
  FakeGit fake(scratch, "sleep 30 & echo $! > '" + (scratch / "child.pid").string() + "'; echo $$ > '" +
                            (scratch / "git.pid").string() + "'; sleep 30");
  set_git_time_limit_for_testing(std::chrono::milliseconds(500));
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = text(call(&git_log_call, json::object()));
  // Set back right after the call, before any assertion could leave the test, so the short limit
  // does not outlive it.
  set_git_time_limit_for_testing(std::chrono::milliseconds(0));
  EXPECT_EQ(answer, "error: git did not finish within 60 seconds");
  // Ten seconds is far below the 30-second sleeps, so the run was ended rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  for (const char* file : {"git.pid", "child.pid"}) {
    SCOPED_TRACE(file);
    const pid_t pid = std::stoi(testing_support::read_text(scratch / file));
    bool gone = false;
    // Polls up to 100 times at 20 ms, about 2 s, because the processes may take a moment to
    // disappear after the call returns.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = platform::process_gone(pid);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
  }
}

}  // namespace
}  // namespace quorvel::tools::git
