/*
 * Tests for shell_run_call, the tool that runs one command line through a shell inside a temporary
 * workspace and answers with a header line followed by the cleaned stdout and stderr. The ShellRun
 * fixture builds a fresh tool context for a permission profile rooted at the temp directory and
 * blocks on the call. It splits the answer at its first newline, so the header, which carries
 * elapsed time, is checked by prefix and the body exactly. Parameterised tables cover answer
 * texts, argument and start failures, repository-configured programs under two profiles, and
 * process-tree cleanup under both job backends. Tests that change PATH, environment variables or
 * the default job backend put them back in teardown or right after the call.
 */
#include "tools/process/run.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/runtime.hpp"
#include "platform/process_job.hpp"
#include "support/async.hpp"
#include "support/recording_approver.hpp"
#include "support/isolated_child.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "support/unprivileged.hpp"
#include "tools/process/shells.hpp"

namespace quorvel::tools::process {
namespace {

using namespace std::chrono_literals;
using platform::JobBackend;

class ShellRun : public ::testing::Test {
 protected:
  // Each call builds a new context whose only root is the workspace, so cwd values and file checks
  // resolve against dir_. FullAccess is the default so that only tests about refusals pick a
  // narrower profile.
  ToolCallResult run(json arguments, PermissionProfile profile = PermissionProfile::FullAccess) {
    const auto context = test::make_tool_context(profile, {dir_.path()});
    return runtime_.block_on(shell_run_call(context, std::move(arguments)));
  }
  // The answer's text after the header line, which holds the elapsed time.
  static std::string body(const ToolCallResult& result) {
    // An error becomes readable text instead of a crash, so EXPECT_EQ on a failed call prints the
    // tool's message.
    if (!result) return "error: " + result.error().text();
    const auto& text = result->text;
    const auto end = text.find('\n');
    // The body keeps its leading newline: "Exit code 0 after 3ms\n\nstdout:\nok" yields
    // "\n\nstdout:\nok". An answer with no newline yields an empty body.
    return end == std::string::npos ? "" : text.substr(end);
  }
  static std::string header(const ToolCallResult& result) {
    if (!result) return "error: " + result.error().text();
    // With no newline, find returns npos, and substr takes the whole text as the header.
    return result->text.substr(0, result->text.find('\n'));
  }
  // Polls up to 500 times at 10ms, about five seconds, for a pid file the child shell writes. It
  // returns 0 if the file never holds a positive number, for example while it is still empty.
  pid_t read_pid(const char* name) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream file(dir_ / name);
      pid_t pid = 0;
      if (file >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
  // Polls platform::process_gone every 5ms and gives up once the limit, five seconds by default,
  // has passed.
  static bool gone_within(pid_t pid, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!platform::process_gone(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  test::TempDir dir_;
  common::Runtime runtime_{2};
};

// header_start is only a prefix because the header ends in a varying elapsed time. body starts
// with the newline that body() keeps.
struct AnswerCase {
  const char* name;
  const char* command;
  const char* header_start;
  const char* body;
};

class ShellRunAnswers : public ShellRun, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ShellRunAnswers, AnswerTexts) {
  const auto result = run({{"command", GetParam().command}});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(header(result).starts_with(GetParam().header_start)) << header(result);
  EXPECT_EQ(body(result), GetParam().body);
}

// 137 is the shell's 128 plus signal 9. ANSI colour sequences and carriage returns are removed, so
// "10%\r100%" becomes "10%100%". Byte 0xFF becomes U+FFFD, whose UTF-8 encoding is EF BF BD.
// Output made only of whitespace counts as no output, and cat returns at once because stdin is
// empty.
const AnswerCase kAnswerCases[] = {
    {"PrintsOk", "echo ok", "Exit code 0 after ", "\n\nstdout:\nok"},
    {"NothingAndExitOne", "exit 1", "Exit code 1 after ", "\n\n(no output)"},
    {"OnlyWhiteSpace", "printf '  \\n\\n'; printf ' \\t\\n' >&2", "Exit code 0 after ", "\n\n(no output)"},
    {"OnlyStderr", "echo bad >&2; exit 3", "Exit code 3 after ", "\n\nstderr:\nbad"},
    {"BothStreams", "echo out; echo err >&2", "Exit code 0 after ", "\n\nstdout:\nout\n\nstderr:\nerr"},
    {"EndedBySignal", "kill -KILL $$", "Exit code 137 after ", "\n\n(no output)"},
    {"ColoursAndCarriageReturnsVanish", "printf '\\033[32mgreen\\033[0m 10%%\\r100%%\\n'", "Exit code 0 after ",
     "\n\nstdout:\ngreen 10%100%"},
    {"InvalidUtf8Replaced", "printf 'a\\377b\\n'", "Exit code 0 after ",
     "\n\nstdout:\na\xef\xbf\xbd"
     "b"},
    {"StdinIsEmpty", "cat; echo done", "Exit code 0 after ", "\n\nstdout:\ndone"},
};

// The generator uses each row's name as the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Cases, ShellRunAnswers, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 10485760 bytes is 10 MiB of 'x' with no newline. The answer must fit in kMaxOutputBytes while
// keeping the start of stdout, an omission marker, and the tail: the final echo's newline is
// trimmed, so the text ends with the last "x" and then stderr.
TEST_F(ShellRun, TenMebibytesWithoutNewlinesAreCutToTheBudget) {
  const auto result = run({{"command", "head -c 10485760 /dev/zero | tr '\\0' x; echo; echo end >&2"}});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const std::string& text = result->text;
  EXPECT_LE(text.size(), kMaxOutputBytes);
  EXPECT_NE(text.find("\n\nstdout:\nxxxx"), std::string::npos);
  EXPECT_NE(text.find(" bytes omitted] …\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("x\n\nstderr:\nend")) << text.substr(text.size() - 100);
}

// A nullptr in the table builds a JSON null, which is rejected like an empty object.
struct FailureCase {
  const char* name;
  json arguments;
  const char* error;  // {dir} is the workspace root
};

class ShellRunFailures : public ShellRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ShellRunFailures, FailWithTheirTexts) {
  dir_.file("file.txt", "x");
  const auto result = run(GetParam().arguments);
  ASSERT_FALSE(result.has_value());
  std::string expected = GetParam().error;
  // Only the first {dir} is substituted, which is enough for every row below.
  if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir_.path().native());
  EXPECT_EQ(result.error().text(), expected);
}

// U+3000 is an ideographic space, so the blank check covers Unicode whitespace and not only ASCII.
// Shell names must match letter case exactly. cwd resolves against the workspace root, and the cmd
// row expects cmd.exe to be absent from this system.
const FailureCase kFailureCases[] = {
    {"NullArguments", nullptr, "invalid arguments: missing field `command`"},
    {"EmptyObject", json::object(), "invalid arguments: missing field `command`"},
    {"BlankCommand", {{"command", " \t\u3000"}}, "invalid arguments: `command` is empty"},
    {"ShellLetterCase",
     {{"command", "ls"}, {"shell", "PowerShell"}},
     "invalid arguments: unknown variant `PowerShell`, expected one of `powershell`, `cmd`, `sh`"},
    {"CwdIsAFile", {{"command", "ls"}, {"cwd", "file.txt"}}, "{dir}/file.txt is not a directory"},
    {"CwdMissing", {{"command", "ls"}, {"cwd", "missing"}}, "{dir}/missing is not a directory"},
    {"CmdIsNotInstalled",
     {{"command", "dir"}, {"shell", "cmd"}},
     "cannot start cmd.exe: No such file or directory (os error 2)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ShellRunFailures, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShellRunFolder, AFolderThatCannotBeEnteredIsAStartErrorWithTheReason) {
  // Root enters every folder: the test runs as nobody.
  if (test::rerun_as_unprivileged()) return;
  // Mode 0 on work/locked leaves the directory unenterable, so changing into it fails with EACCES
  // at start. The error must name the located POSIX shell and the OS reason.
  test::TempDir scratch;
  const auto work = scratch.dir("work");
  ::chmod(scratch.dir("work/locked").c_str(), 0);
  common::Runtime runtime(1);
  const auto context = test::make_tool_context(PermissionProfile::FullAccess, {work});
  const auto result = runtime.block_on(shell_run_call(context, {{"command", "true"}, {"cwd", "locked"}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "cannot start " + locate_posix_shell().native() + ": Permission denied (os error 13)");
}

TEST_F(ShellRun, ReadOnlyProfileRefusesAWriteCommandBeforeItStarts) {
  // The command's own file must be absent afterwards, which shows the refusal came before anything
  // started.
  const auto result = run({{"command", "touch made.txt && make"}}, PermissionProfile::ReadOnly);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ToolError::Kind::Refused);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "made.txt"));
}

TEST_F(ShellRun, ANulInTheCommandIsAnArgumentErrorAndRunsNothing) {
  // Cut at the NUL the shell would run `touch made`, a command nobody was shown.
  const auto result = run({{"command", "touch made" + std::string(1, '\0') + "; echo never"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ToolError::Kind::InvalidArguments);
  EXPECT_TRUE(result.error().text().ends_with(
      ": an argument holds a NUL character (after `touch made`), which no program can receive"))
      << result.error().text();
  // The file's absence shows that no prefix of the command ran.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "made"));
}

// Secret-like names are set in the test's own environment in both letter cases, and they are unset
// right after the call so later tests never inherit them. The child must see none of them while
// still getting the fixed variables that quiet colour, prompts, pagers and git maintenance.
TEST_F(ShellRun, ChildEnvironmentHoldsTheAddedVariablesAndNoSecrets) {
  ::setenv("QUORVEL_TEST_API_KEY", "k", 1);
  ::setenv("quorvel_test_token", "t", 1);
  const auto result = run({{"command", "env"}});
  ::unsetenv("QUORVEL_TEST_API_KEY");
  ::unsetenv("quorvel_test_token");
  ASSERT_TRUE(result.has_value());
  // The appended newline lets the last variable match a "\n...\n" pattern. The first variable
  // already follows the "stdout:\n" line.
  const std::string out = result->text + "\n";
  for (const char* line :
       {"\nNO_COLOR=1\n", "\nCARGO_TERM_COLOR=never\n", "\nGIT_TERMINAL_PROMPT=0\n", "\nGIT_PAGER=\n",
        "\nGIT_CONFIG_KEY_0=core.fsmonitor\n", "\nGIT_CONFIG_VALUE_0=false\n",
        "\nGIT_CONFIG_KEY_1=safe.bareRepository\n", "\nGIT_CONFIG_VALUE_1=explicit\n", "\nGIT_CONFIG_KEY_2=gc.auto\n",
        "\nGIT_CONFIG_VALUE_2=0\n", "\nGIT_CONFIG_KEY_3=maintenance.auto\n", "\nGIT_CONFIG_VALUE_3=false\n",
        "\nGIT_CONFIG_COUNT=4\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(out.find("QUORVEL_TEST_API_KEY"), std::string::npos);
  EXPECT_EQ(out.find("quorvel_test_token"), std::string::npos);
}

// A repository's own configuration naming programs that git starts: run through shell_run in
// the workspace, in the read-only and the developer profile, with nobody there to approve.
// Nothing the repository names may run unasked; a repository that names nothing stays unasked.
struct RepositoryProgramCase {
  const char* name;
  const char* config;  // appended to the repository's .git/config
  const char* command;
  bool runs;  // the command runs without asking
};

// {marker} and {hooks} are substituted before the config is appended. The fsmonitor row runs
// because the child's GIT_CONFIG_KEY_0 entry sets core.fsmonitor to false. The include path is
// relative to repo/.git/config, so it reaches dir_/extra.config.
const RepositoryProgramCase kRepositoryProgramCases[] = {
    {"FsmonitorIsSwitchedOff", "[core]\n\tfsmonitor = {marker}\n", "git -C repo status", true},
    {"TextconvForDiff", "[diff \"conv\"]\n\ttextconv = {marker}\n", "git -C repo diff", false},
    {"TextconvForLogPatch", "[diff \"conv\"]\n\ttextconv = {marker}\n", "git -C repo log -p", false},
    {"TextconvThroughAnInclude", "[include]\n\tpath = ../../extra.config\n", "git -C repo log -p", false},
    {"ExternalDiff", "[diff]\n\texternal = {marker}\n", "git -C repo diff", false},
    {"HooksFolderForStatus", "[core]\n\thooksPath = {hooks}\n", "git -C repo status", false},
    // A key that is not on the plain list counts whatever the subcommand.
    {"TextconvAsksForStatusToo", "[diff \"conv\"]\n\ttextconv = {marker}\n", "git -C repo status", false},
    {"NothingNamed", "", "git -C repo status", true},
};

// Gives gtest a readable row name when it prints a failing tuple parameter.
void PrintTo(const RepositoryProgramCase& row, std::ostream* out) { *out << row.name; }

class ShellRunRepositoryPrograms
    : public ShellRun,
      public ::testing::WithParamInterface<std::tuple<RepositoryProgramCase, PermissionProfile>> {};

TEST_P(ShellRunRepositoryPrograms, NothingTheRepositoryNamesRunsUnasked) {
  const auto& [row, profile] = GetParam();
  // Searching resumes after the inserted value, so a value that contains the key cannot loop
  // forever.
  const auto replace = [](std::string text, std::string_view key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
    return text;
  };
  // The program writes a marker file whenever anything starts it.
  const auto marker = dir_ / "ran";
  // The program also cats its arguments, so a textconv call would still produce output while
  // leaving the marker behind.
  const auto program =
      dir_.file("program.sh", "#!/bin/sh\necho ran >> " + marker.native() + "\ncat \"$@\" 2>/dev/null\n");
  ::chmod(program.c_str(), 0755);
  dir_.dir("hooks");
  const auto hook = dir_.file("hooks/post-index-change", "#!/bin/sh\necho ran >> " + marker.native() + "\n");
  ::chmod(hook.c_str(), 0755);
  dir_.file("extra.config", "[diff \"conv\"]\n\ttextconv = " + program.native() + "\n");
  const std::string repo = (dir_ / "repo").native();
  // The attributes send every .txt file through the "conv" diff driver. After one commit, a.txt is
  // changed again, so diff and log -p both have a change to render.
  const std::string setup = "git init -q " + repo + " && cd " + repo +
                            " && echo '*.txt diff=conv' > .gitattributes && echo a > a.txt && git add -A && " +
                            "git -c user.name=t -c user.email=t@t commit -qm one && echo b >> a.txt && touch -d " +
                            "'2000-01-01' a.txt";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  // The row's config is appended only after setup, so the setup's own git commands never start the
  // named programs.
  std::ofstream(dir_ / "repo/.git/config", std::ios::app)
      << replace(replace(row.config, "{marker}", program.native()), "{hooks}", (dir_ / "hooks").native());

  // The approver answers Unavailable and records each request, which separates "refused without
  // asking" from "asked, nobody answered".
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Unavailable);
  const auto context = test::make_tool_context(profile, {dir_.path()}, approver);
  const auto result = runtime_.block_on(shell_run_call(context, {{"command", row.command}}));
  // No row, allowed or not, may leave the marker behind.
  EXPECT_FALSE(std::filesystem::exists(marker)) << body(result);
  if (row.runs) {
    EXPECT_TRUE(result.has_value()) << body(result);
    EXPECT_TRUE(approver->requests().empty());
  } else {
    ASSERT_FALSE(result.has_value());
    // Read-only refuses a high command without asking; developer asks, and nobody answers.
    EXPECT_EQ(result.error().kind(),
              profile == PermissionProfile::ReadOnly ? ToolError::Kind::Refused : ToolError::Kind::Unavailable);
    EXPECT_EQ(approver->requests().size(), profile == PermissionProfile::ReadOnly ? 0u : 1u);
  }
}

// Combine crosses the eight rows with two profiles, giving sixteen tests named like
// "NothingNamedDeveloper".
INSTANTIATE_TEST_SUITE_P(Cases, ShellRunRepositoryPrograms,
                         ::testing::Combine(::testing::ValuesIn(kRepositoryProgramCases),
                                            ::testing::Values(PermissionProfile::ReadOnly,
                                                              PermissionProfile::Developer)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == PermissionProfile::ReadOnly ? "ReadOnly" : "Developer");
                         });

class ShellRunPowershell : public ShellRun {
 protected:
  // Cached shell locations are forgotten on both sides, so a pwsh placed on PATH by one test is
  // found and not seen by the next.
  void SetUp() override {
    previous_path_ = std::getenv("PATH");
    forget_located_shells();
  }
  void TearDown() override {
    ::setenv("PATH", previous_path_.c_str(), 1);
    forget_located_shells();
  }
  std::string previous_path_;
};

TEST_F(ShellRunPowershell, RunsPwshWithItsArgumentsAndPrelude) {
  // The fake pwsh prints each argument in brackets, exposing the exact argv. The command's
  // surrounding spaces are trimmed and kPowershellPrelude is joined to it in a single -Command
  // argument.
  const auto pwsh = dir_.file("bin/pwsh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  ::chmod(pwsh.c_str(), 0755);
  ::setenv("PATH", ((dir_ / "bin").native() + ":" + previous_path_).c_str(), 1);
  const auto result = run({{"command", " Get-ChildItem "}, {"shell", "powershell"}});
  EXPECT_EQ(body(result), std::string("\n\nstdout:\n[-NoLogo]\n[-NoProfile]\n[-NonInteractive]\n[-Command]\n[") +
                              std::string(kPowershellPrelude) + "Get-ChildItem]");
}

// A line for PowerShell is read as PowerShell reads it: cmdlets in their usual letter case only
// read, and what PowerShell itself would reveal still asks.
TEST_F(ShellRunPowershell, ReadOnlyRunsCmdletsByPowershellsOwnReading) {
  // Outside the workspace: read-only runs no program of the workspace's own.
  test::TempDir tools;
  const auto pwsh = tools.file("bin/pwsh", "#!/bin/sh\necho ran\n");
  ::chmod(pwsh.c_str(), 0755);
  ::setenv("PATH", ((tools / "bin").native() + ":" + previous_path_).c_str(), 1);
  // Common read-only cmdlets run. "Get-ChildItem env:" lists the environment, so it is refused
  // under read-only.
  for (const char* command : {"Write-Output hi", "Get-ChildItem -Recurse", "Get-Content a.txt"}) {
    const auto result = run({{"command", command}, {"shell", "powershell"}}, PermissionProfile::ReadOnly);
    EXPECT_EQ(body(result), "\n\nstdout:\nran") << command;
  }
  const auto secrets = run({{"command", "Get-ChildItem env:"}, {"shell", "powershell"}}, PermissionProfile::ReadOnly);
  ASSERT_FALSE(secrets.has_value());
  EXPECT_EQ(secrets.error().kind(), ToolError::Kind::Refused);
}

TEST_F(ShellRunPowershell, WithoutPwshTheStartFails) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  const auto result = run({{"command", "Get-ChildItem"}, {"shell", "powershell"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "cannot start pwsh: No such file or directory (os error 2)");
}

// The tree is ended the same way whichever backend holds it.
class ShellRunTree : public ShellRun, public ::testing::WithParamInterface<JobBackend> {
 protected:
  // Each test runs under the parameter's backend. TearDown returns to Automatic so later tests use
  // the default.
  void SetUp() override { platform::set_default_job_backend(GetParam()); }
  void TearDown() override { platform::set_default_job_backend(JobBackend::Automatic); }
};

TEST_P(ShellRunTree, TimeOutStopsTheWholeTreeAndKeepsTheOutput) {
  const auto started = std::chrono::steady_clock::now();
  // timeout_secs 0 is clamped to 1, hence "after 1s". Both sleeps would last 100s, so finishing
  // under 4s, keeping "started", and the background pid disappearing show that the whole tree was
  // stopped and the output captured.
  const auto result = run({{"command", "sleep 100 & echo $! > bg.pid; echo started; sleep 100"}, {"timeout_secs", 0}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->text,
            "Timed out after 1s; the command and every process it started were stopped. For long-running commands "
            "such as servers or watchers, use process_start.\n\nstdout:\nstarted");
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(gone_within(read_pid("bg.pid")));
}

TEST_P(ShellRunTree, ABackgroundChildEndsWhenTheCommandExits) {
  // Without the job, the background sleep would outlive the shell that printed "done".
  const auto result = run({{"command", "sleep 100 & echo $! > bg.pid; echo done"}});
  EXPECT_EQ(body(result), "\n\nstdout:\ndone");
  EXPECT_TRUE(gone_within(read_pid("bg.pid")));
}

TEST_P(ShellRunTree, ADroppedCallEndsTheWholeTree) {
  const auto context = test::make_tool_context(PermissionProfile::FullAccess, {dir_.path()});
  // within gives up on the call after 1s while both sleeps still run. Dropping the unfinished call
  // must still end the background process.
  auto call = shell_run_call(context, {{"command", "sleep 100 & echo $! > bg.pid; sleep 100"}});
  auto finished = runtime_.block_on(test::within(std::move(call), 1s));
  EXPECT_FALSE(finished.has_value());
  EXPECT_TRUE(gone_within(read_pid("bg.pid")));
}

// Automatic is labelled "Cgroup" in test names.
INSTANTIATE_TEST_SUITE_P(Backends, ShellRunTree, ::testing::Values(JobBackend::Automatic, JobBackend::Session),
                         [](const auto& info) { return info.param == JobBackend::Automatic ? "Cgroup" : "Session"; });

TEST_F(ShellRun, AProcessHoldingThePipesDoesNotHoldTheAnswer) {
  // Under the session backend a descendant that calls setsid escapes the job and keeps the
  // output pipes open: the answer waits for it about two seconds, then goes with what it has.
  platform::set_default_job_backend(JobBackend::Session);
  const auto started = std::chrono::steady_clock::now();
  // The command waits until the escapee has its own session, so the job cannot catch it early.
  const auto result = run({{"command",
                            "setsid sh -c 'echo $$ > bg.pid; exec sleep 100' & "
                            "while [ ! -s bg.pid ]; do sleep 0.01; done; echo done"}});
  const auto took = std::chrono::steady_clock::now() - started;
  // The default backend is restored right after the call, before any assertion, so later tests
  // never run under Session.
  platform::set_default_job_backend(JobBackend::Automatic);
  const pid_t escaped = read_pid("bg.pid");
  EXPECT_EQ(body(result), "\n\nstdout:\ndone");
  EXPECT_FALSE(platform::process_gone(escaped));
  // The lower bound shows the answer waited the grace period for the pipe holder. The upper bound
  // shows it then went ahead without it.
  EXPECT_GE(took, kReaderGrace);
  EXPECT_LT(took, kReaderGrace + 2s);
  // The escaped process is outside every job, so the test kills it itself.
  if (escaped > 0) ::kill(escaped, SIGKILL);
}

TEST(ShellRunTimeout, IsClampedIntoItsRange) {
  // An absent value gives 120, the range is clamped to 1 through 1800, and UINT64_MAX also gives
  // 1800. A failing row prints its asked value, or 0 when absent.
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> rows[] = {
      {std::nullopt, 120}, {0, 1}, {1, 1}, {1800, 1800}, {1801, 1800}, {5000, 1800}, {UINT64_MAX, 1800}};
  for (const auto& [asked, used] : rows) EXPECT_EQ(clamp_timeout_secs(asked), used) << asked.value_or(0);
}

}  // namespace
}  // namespace quorvel::tools::process
