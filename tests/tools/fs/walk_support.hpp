#pragma once
// Scratch trees for the walker, matcher and listing tests: a temporary folder with a private
// home (HOME and XDG_CONFIG_HOME point into it while the fixture lives), file helpers, and a
// runner for the reference programs (git, rg) that gives them the same private home.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::tools::fs::testing_support {

namespace stdfs = std::filesystem;

struct ProgramResult {
  int status = -1;  // exit code, or -1 when the program could not run
  std::string out;
};

/// Runs a program (looked up in PATH) with extra environment entries, in `cwd`, with standard
/// input from `stdin_file` (or /dev/null), and returns its exit code and standard output.
inline ProgramResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                                 const std::vector<std::string>& env_extra = {},
                                 const std::string& stdin_file = "/dev/null") {
  ProgramResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& extra : env_extra) replaced |= extra.substr(0, extra.find('=')) == key;
    if (!replaced) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool have_program(const std::string& name) {
  return run_program({"sh", "-c", "command -v " + name}, "/").status == 0;
}

inline void write_file(const stdfs::path& path, std::string_view content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

/// A temporary folder holding `tree/` (the place to build in) and `home/` (the private home).
class ScratchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (stdfs::temp_directory_path() / "qv-walk-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    base_ = stdfs::canonical(templ);
    tree_ = base_ / "tree";
    home_ = base_ / "home";
    stdfs::create_directories(tree_);
    stdfs::create_directories(home_ / ".config");
    save("HOME");
    save("XDG_CONFIG_HOME");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
    // Folders made unreadable by a test are opened up again so they can be removed.
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(base_, stdfs::directory_options::skip_permission_denied, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(tree_.c_str(), 0755);
    stdfs::remove_all(base_, ec);
  }

  /// The environment that gives git and rg the same private home and no system configuration.
  std::vector<std::string> reference_env() const {
    return {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string(), "GIT_CONFIG_NOSYSTEM=1",
            "GIT_CEILING_DIRECTORIES=" + base_.string(), "LC_ALL=C"};
  }

  stdfs::path base_, tree_, home_;

 private:
  void save(const std::string& key) {
    const char* value = std::getenv(key.c_str());
    saved_.emplace_back(key, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvel::tools::fs::testing_support
