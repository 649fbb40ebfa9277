#pragma once
// Runs the current test again in a child process of the same test binary, with HOME and the XDG
// folders inside a folder the test chose. GLib reads those folders once per process and keeps
// them, so a test that needs them fresh (the Trash) does its GLib work in such a child and the
// parent checks what it left on disk.
//
//   TEST(Suite, Name) {
//     if (!test::in_isolated_child()) {
//       TempDir scratch; ...
//       auto child = test::run_current_test_in_child(scratch / "home");
//       ASSERT_TRUE(child.passed()) << child.output;
//       ... check the files
//       return;
//     }
//     ... the work, with gtest assertions, under the new HOME
//   }
//
// A test that only needs a process of its own (it changes the process for good, or runs as
// another user: unprivileged.hpp) starts with `if (test::rerun_alone()) return;` and is judged by
// that run.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace quorvel::test {

inline constexpr const char* kChildHomeVariable = "QUORVEL_TEST_CHILD_HOME";

/// True when this process is such a child.
inline bool in_isolated_child() { return std::getenv(kChildHomeVariable) != nullptr; }

struct ChildRun {
  int exit_status = -1;  // the exit code, or -1 when the child did not exit normally
  std::string output;    // stdout and stderr together

  /// The child ran the test and it passed (not skipped, not failed).
  bool passed() const {
    return exit_status == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos &&
           output.find("[  SKIPPED ]") == std::string::npos;
  }
};

/// Variables to leave out of a child that must run without a display.
inline const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY"};

/// Runs the current test again as a fresh process of the test binary and waits for it: its
/// environment is this one's with `set` replacing or adding variables and `removed` (and every
/// GTEST_ flag, so that it writes no report of this run's and repeats nothing) left out. With
/// `user`, it runs as that user and group, without supplementary groups (this process must be
/// root).
///
/// This process has threads, and a child forked from it inherits every lock one of them held at
/// the fork, held for ever: the child makes only system calls until it execs (setgroups,
/// setresgid and setresuid on the raw calls, which change its one thread, then dup2 and
/// execveat). It executes the program through a descriptor, so the user need not reach it by path
/// (a clone in /root).
inline ChildRun run_current_test_again(const std::vector<std::pair<std::string, std::string>>& set,
                                       const std::vector<std::string>& removed = {},
                                       std::optional<unsigned> user = std::nullopt) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool replaced = name.rfind("GTEST_", 0) == 0;
    for (const auto& [key, value] : set) replaced = replaced || key == name;
    for (const auto& key : removed) replaced = replaced || key == name;
    if (!replaced) environment.push_back(text);
  }
  for (const auto& [key, value] : set) environment.push_back(key + "=" + value);

  // Everything the child uses is made before the fork.
  std::string program = "/proc/self/exe";
  std::string color = "--gtest_color=no";
  std::vector<char*> argv = {program.data(), const_cast<char*>(filter.c_str()), color.data(), nullptr};
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  const int binary = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (binary < 0) throw std::system_error(errno, std::generic_category(), "open /proc/self/exe");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(binary);
    throw std::system_error(error, std::generic_category(), "pipe2");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (user && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, *user, *user, *user) != 0 ||
                 ::syscall(SYS_setresuid, *user, *user, *user) != 0)) {
      ::_exit(125);
    }
    if (::dup2(pipe_fds[1], STDOUT_FILENO) < 0 || ::dup2(pipe_fds[1], STDERR_FILENO) < 0) ::_exit(125);
    ::syscall(SYS_execveat, binary, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(binary);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    throw std::system_error(fork_error, std::generic_category(), "fork");
  }

  ChildRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

/// Runs the current test in a child whose HOME is `home` (created) and whose XDG data, config,
/// cache and state folders lie below it, without the variables named in `removed`. Waits for the
/// child.
inline ChildRun run_current_test_in_child(const std::filesystem::path& home,
                                          const std::vector<std::string>& removed = {},
                                          std::optional<unsigned> user = std::nullopt) {
  std::filesystem::create_directories(home);
  return run_current_test_again(
      {
          {"HOME", home.native()},
          {"XDG_DATA_HOME", (home / ".local/share").native()},
          {"XDG_CONFIG_HOME", (home / ".config").native()},
          {"XDG_CACHE_HOME", (home / ".cache").native()},
          {"XDG_STATE_HOME", (home / ".local/state").native()},
          {kChildHomeVariable, home.native()},
      },
      removed, user);
}

/// The variable that marks a run of rerun_alone.
inline constexpr const char* kRerunVariable = "QUORVEL_TEST_RERUN";

/// True in a run started by rerun_alone.
inline bool in_rerun() { return std::getenv(kRerunVariable) != nullptr; }

/// For a test whose work must not happen in this process (it changes the process for good, or
/// needs another user): runs the current test again as a fresh process (as `user`, see
/// run_current_test_again; with the variables `set` replaced or added) and takes its outcome as
/// this test's: a failure with its output, a skip as a skip. True in the process that started it
/// (the caller returns); false in the run itself, where the test goes on.
inline bool rerun_alone(std::optional<unsigned> user = std::nullopt,
                        std::vector<std::pair<std::string, std::string>> set = {}) {
  if (in_rerun()) return false;
  set.emplace_back(kRerunVariable, "1");
  const ChildRun run = run_current_test_again(set, {}, user);
  const std::string who = user ? " as user " + std::to_string(*user) : std::string();
  if (run.passed()) return true;
  if (run.exit_status == 0 && run.output.find("[  SKIPPED ]") != std::string::npos) {
    [&] { GTEST_SKIP() << "the test's own run" << who << " skipped:\n" << run.output; }();
  } else {
    ADD_FAILURE() << "the test's own run" << who << " failed (exit status " << run.exit_status << "):\n" << run.output;
  }
  return true;
}

}  // namespace quorvel::test
