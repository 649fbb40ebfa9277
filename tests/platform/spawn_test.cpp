/*
 * Runs spawn_process end to end: each test fills a SpawnOptions, starts the child, takes the pipe
 * ends it needs, and ends with run_to_end, which reaps the child for its ExitStatus. Scripts run
 * through shell() report the child's session, descriptors and working folder from inside the
 * child, on its stdout. Start failures are checked by the SpawnError step and its message. Tests
 * that pass contain_process() also check the job it opens.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "platform/process_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

// The script travels as a single argv entry after -c, so sh alone parses it; the test's own
// environment is passed in explicitly.
SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", std::move(script)};
  options.environment = Environment::current();
  return options;
}

// A failed reap records a non-fatal failure and hands back a default-built ExitStatus, so the
// caller's comparison still runs and fails instead of reading an empty optional.
ExitStatus run_to_end(ChildProcess& child) {
  auto status = child.reap();
  EXPECT_TRUE(status.has_value());
  return status.value_or(ExitStatus{});
}

TEST(Spawn, PassesArgvWithoutAShellAndReportsTheExitCode) {
  SpawnOptions options;
  options.program = "printf";
  // printf reuses its format for each remaining argument, so every argument comes back bracketed.
  // A space, a `$HOME` or quotes reaching it unchanged show that nothing split or expanded them,
  // and the empty argument shows as [].
  options.args = {"[%s]", "two words", "$HOME", "'quoted'", ""};
  auto child = spawn_process(std::move(options));
  ASSERT_TRUE(child.has_value());
  const int out = child->take_stdout();
  EXPECT_EQ(test::read_all(out), "[two words][$HOME]['quoted'][]");
  ::close(out);
  EXPECT_EQ(run_to_end(*child).shown_code(), 0);
}

TEST(Spawn, ChildGetsNullStdinItsOwnSessionAndNoOtherDescriptor) {
  // A descriptor this process opened without close-on-exec must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A number of 3 or more keeps it apart from stdin, stdout and stderr, so its absence from the
  // child's list below means something.
  ASSERT_GE(leaked, 3);
  test::TempDir dir;
  // cat drains stdin and prints nothing when it is null, field 6 of /proc/<pid>/stat is the
  // session id, and the fd listing names the shell's own descriptors joined by spaces.
  auto options = shell("cat; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\"; ls /proc/$$/fd | tr '\\n' ' '; pwd");
  options.cwd = dir.path();
  auto child = spawn_process(std::move(options));
  ::close(leaked);
  ASSERT_TRUE(child.has_value());
  const int out = child->take_stdout();
  const std::string text = test::read_all(out);
  ::close(out);
  const std::string pid = std::to_string(child->pid());
  // sid equal to pid means the child leads a new session, pid equal to child->pid() means sh
  // itself is the spawned process, and "0 1 2" means the leaked descriptor stayed behind.
  EXPECT_EQ(text, "sid=" + pid + " pid=" + pid + "\n0 1 2 " + dir.path().native() + "\n");
  EXPECT_EQ(run_to_end(*child).shown_code(), 0);
}

TEST(Spawn, SignalEndIsShownAs128PlusTheSignal) {
  auto child = spawn_process(shell("kill -TERM $$"));
  ASSERT_TRUE(child.has_value());
  const auto status = run_to_end(*child);
  EXPECT_EQ(status.code, std::nullopt);
  EXPECT_EQ(status.signal, SIGTERM);
  // 143 is 128 plus SIGTERM's 15; code stays empty because the child ended by a signal.
  EXPECT_EQ(status.shown_code(), 143);
}

TEST(Spawn, StdinPipeReachesTheChild) {
  auto options = shell("read line; echo \"got $line\"");
  options.stdin_to = Stdio::pipe();
  auto child = spawn_process(std::move(options));
  ASSERT_TRUE(child.has_value());
  const int in = child->take_stdin();
  ASSERT_EQ(::write(in, "hello\n", 6), 6);
  ::close(in);
  const int out = child->take_stdout();
  EXPECT_EQ(test::read_all(out), "got hello\n");
  ::close(out);
  EXPECT_EQ(run_to_end(*child).shown_code(), 0);
}

struct StartFailure {
  const char* name;
  const char* program;
  const char* cwd;  // relative to a temporary folder; "" keeps ours
  SpawnError::Step step;
  const char* text;
};

class SpawnStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(SpawnStartFailure, IsReportedToTheCaller) {
  test::TempDir dir;
  dir.file("data.txt", "not a program");
  SpawnOptions options;
  options.program = GetParam().program;
  // A program written as ./name becomes a path inside the temporary folder, so ./data.txt names
  // the plain file created above.
  if (options.program.starts_with("./")) options.program = (dir / options.program.substr(2)).native();
  if (*GetParam().cwd != '\0') options.cwd = dir / GetParam().cwd;
  const std::size_t jobs_before = open_job_count();
  auto child = spawn_process(std::move(options), contain_process());
  ASSERT_FALSE(child.has_value());
  // The failed start closed the job it was given.
  EXPECT_LE(open_job_count(), jobs_before);
  EXPECT_EQ(child.error().step, GetParam().step);
  EXPECT_EQ(child.error().error.text(), GetParam().text);
}

// A missing or non-executable program fails at the Exec step and a bad working folder at the
// WorkingFolder step; each message is the system text with its errno in brackets.
const StartFailure kStartFailures[] = {
    {"BareNameNotInPath", "quorvel-no-such-program", "", SpawnError::Step::Exec,
     "No such file or directory (os error 2)"},
    {"MissingPath", "/nonexistent/program", "", SpawnError::Step::Exec, "No such file or directory (os error 2)"},
    {"NotExecutable", "./data.txt", "", SpawnError::Step::Exec, "Permission denied (os error 13)"},
    {"MissingWorkingFolder", "true", "missing", SpawnError::Step::WorkingFolder,
     "No such file or directory (os error 2)"},
    {"WorkingFolderIsAFile", "true", "data.txt", SpawnError::Step::WorkingFolder, "Not a directory (os error 20)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpawnStartFailure, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Spawn, ANulAnywhereIsRefusedBeforeAnythingRuns) {
  // The system cuts each text at its NUL: `touch made\0x` would run as `touch made`.
  using namespace std::string_literals;
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::string text;
  };
  // The s suffix makes each std::string keep the NUL and what follows it; the expected texts quote
  // only the part before the NUL.
  const Case cases[] = {
      {"Argument",
       "sh",
       {"-c", "touch made\0x"s},
       "",
       "an argument holds a NUL character (after `touch made`), which no program can receive"},
      {"Program",
       "touch\0x"s,
       {"made"},
       "",
       "the program name holds a NUL character (after `touch`), which no program can receive"},
      {"WorkingFolder",
       "sh",
       {"-c", "touch made"},
       dir.path().native() + "\0/elsewhere"s,
       "the working folder holds a NUL character (after `" + dir.path().native() + "`), which no program can receive"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    SpawnOptions options;
    options.program = row.program;
    options.args = row.args;
    options.cwd = row.cwd.empty() ? dir.path() : std::filesystem::path(row.cwd);
    auto child = spawn_process(std::move(options), contain_process());
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().step, SpawnError::Step::Argument);
    EXPECT_EQ(child.error().error.text(), row.text);
    EXPECT_FALSE(std::filesystem::exists(dir / "made"));
  }
}

TEST(Spawn, ATenThousandCharacterArgumentArrivesWhole) {
  const std::string long_argument(10000, 'a');
  SpawnOptions options;
  options.program = "printf";
  options.args = {"%s", long_argument};
  auto child = spawn_process(std::move(options));
  ASSERT_TRUE(child.has_value());
  const int out = child->take_stdout();
  EXPECT_EQ(test::read_all(out), long_argument);
  ::close(out);
  EXPECT_EQ(run_to_end(*child).shown_code(), 0);
}

TEST(Spawn, ExitIsObservedOnTheRuntimeWithoutReaping) {
  common::Runtime runtime(1);
  auto child = spawn_process(shell("exit 7"));
  ASSERT_TRUE(child.has_value());
  auto waited = runtime.block_on(child->wait_exited());
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(child->has_exited());
  // Not reaped yet: the pid still names the (zombie) child.
  EXPECT_TRUE(process_gone(child->pid()));
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  EXPECT_EQ(run_to_end(*child).shown_code(), 7);
}

TEST(Spawn, DroppingARunningChildKillsItsTree) {
  pid_t background = 0;
  pid_t pid = 0;
  {
    // The shell backgrounds a 100-second sleep, prints its pid and waits on it, so both would
    // outlive the block unless dropping the unreaped child kills them.
    auto child = spawn_process(shell("sleep 100 & echo $!; wait"), contain_process());
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    const int out = child->take_stdout();
    background = std::stoi(test::read_line(out));
    ::close(out);
  }
  // The background sleep must vanish as well as the shell, so the check covers the whole tree.
  EXPECT_TRUE(test::gone_within(background));
  EXPECT_TRUE(test::gone_within(pid));
}

}  // namespace
}  // namespace quorvel::platform
