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
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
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

/// Runs the current test in a child whose HOME is `home` (created) and whose XDG data, config,
/// cache and state folders lie below it, without the variables named in `removed`. Waits for the
/// child.
inline ChildRun run_current_test_in_child(const std::filesystem::path& home,
                                          const std::vector<std::string>& removed = {}) {
  std::filesystem::create_directories(home);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  std::vector<std::string> environment;
  const std::vector<std::pair<std::string, std::string>> overrides = {
      {"HOME", home.native()},
      {"XDG_DATA_HOME", (home / ".local/share").native()},
      {"XDG_CONFIG_HOME", (home / ".config").native()},
      {"XDG_CACHE_HOME", (home / ".cache").native()},
      {"XDG_STATE_HOME", (home / ".local/state").native()},
      {kChildHomeVariable, home.native()},
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    for (const auto& key : removed) replaced = replaced || key == name;
    if (!replaced && name.rfind("GTEST_", 0) != 0) environment.push_back(text);
  }
  for (const auto& [key, value] : overrides) environment.push_back(key + "=" + value);

  std::string program = "/proc/self/exe";
  std::string color = "--gtest_color=no";
  std::vector<char*> argv = {program.data(), const_cast<char*>(filter.c_str()), color.data(), nullptr};
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw std::system_error(spawned, std::generic_category(), "posix_spawn");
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

}  // namespace quorvel::test
