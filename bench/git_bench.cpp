// git_status and workspace_overview against the commands they stand in for, in the same run:
// each round calls git_status once and runs `git status --porcelain=v2 --branch
// --untracked-files=normal` once with the same environment, then calls workspace_overview once and
// runs its shell equivalent (git's short status, rg's top-level listing, head of the README).
// Prints the medians and the ratios (goals: 1.2 for git_status, 1.5 for workspace_overview).
//
// git_bench TREE [ROUNDS]   (TREE: a repository, see bench/git.sh; ROUNDS default 15)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "tools/git/runner.hpp"
#include "tools/git/status.hpp"
#include "tools/tool.hpp"
#include "tools/workspace_overview.hpp"

// The process's own environment, which environment_with copies as the base for each reference
// command.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorvel;

// This process's environment with `set` applied and `config` added as GIT_CONFIG_COUNT pairs.
std::vector<std::string> environment_with(const std::vector<tools::git::EnvEntry>& set,
                                          const std::vector<tools::git::EnvEntry>& config) {
  std::vector<std::string> entries;
  // Drops any inherited GIT_CONFIG_COUNT and any variable that `set` names, so the values appended
  // below are the only ones of those names; e.g. with set = {GIT_OPTIONAL_LOCKS, 0} an inherited
  // GIT_OPTIONAL_LOCKS=1 is left out and GIT_OPTIONAL_LOCKS=0 is appended.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = entry.starts_with("GIT_CONFIG_COUNT=");
    for (const auto& [name, value] : set) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [name, value] : set) entries.push_back(name + "=" + value);
  // Indices start at 0 so they pair with the count: two config entries give KEY_0/VALUE_0,
  // KEY_1/VALUE_1 and GIT_CONFIG_COUNT=2.
  for (std::size_t i = 0; i < config.size(); ++i) {
    entries.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + config[i].first);
    entries.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + config[i].second);
  }
  // Pushed even for an empty config, which gives GIT_CONFIG_COUNT=0.
  entries.push_back("GIT_CONFIG_COUNT=" + std::to_string(config.size()));
  return entries;
}

// Runs a program with its output read to the end and dropped; false when it fails.
bool run(std::vector<std::string> args, std::vector<std::string> env) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 below gives it the write end as its
  // stdout.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return false;
  }
  char chunk[65536];
  // Reads all output so the child never stalls on a full pipe and its time includes producing
  // every byte, as the tool has to.
  while (::read(fds[0], chunk, sizeof chunk) > 0) {
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only a normal exit with status 0 counts; a signal or any other exit code gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// For an even count this takes the upper middle value, e.g. index 2 of 4; the vector must not be
// empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: git_bench TREE [ROUNDS]\n");
    return 1;
  }
  const std::string tree = argv[1];
  // Clamped to at least 1, so a 0 or non-numeric argument still leaves one sample for median.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

  common::Runtime runtime;
  tools::ToolContext ctx;
  ctx.policy = std::make_shared<const tools::PolicySnapshot>(
      tools::PolicySnapshot{{std::filesystem::path(tree)}, tools::PermissionProfile::Developer});
  // The reference git status gets the tool's own git environment and config; the overview script
  // only turns optional locks off.
  const auto status_env = environment_with(tools::git::git_tool_environment(), tools::git::safe_git_config());
  const auto summary_env = environment_with({{"GIT_OPTIONAL_LOCKS", "0"}}, tools::git::safe_git_config());
  const std::vector<std::string> git_status = {
      "git", "-C", tree, "status", "--porcelain=v2", "--branch", "--untracked-files=normal"};
  // The script reads the path as "$1": the fourth argument becomes $0 and `tree` becomes $1, so
  // the shell never reparses the path text.
  const std::vector<std::string> overview_sh = {
      "sh", "-c",
      "git -C \"$1\" status --short --branch --untracked-files=normal; rg --files --max-depth 1 -j1 --sort path "
      "\"$1\"; head -n 40 \"$1/README.md\"",
      "sh", tree};

  // Size of the latest git_status text, printed with the results.
  std::size_t listed = 0;
  auto status_call = [&] {
    auto result = runtime.block_on(tools::git::git_status_call(ctx, nlohmann::json::object()));
    if (!result) {
      std::fprintf(stderr, "git_status failed: %s\n", result.error().text().c_str());
      std::exit(1);
    }
    listed = result->text.size();
  };
  auto overview_call = [&] {
    auto result = runtime.block_on(tools::workspace::workspace_overview_call(ctx, nlohmann::json::object()));
    // Requires a non-null git entry so the overview really ran git, as the shell equivalent does.
    if (!result || (*result->structured)["git"].is_null()) {
      std::fprintf(stderr, "workspace_overview failed or has no git line\n");
      std::exit(1);
    }
  };
  // Warm both roads (page cache, index).
  status_call();
  overview_call();
  // The only check on the reference commands; inside the timed loop their results are ignored.
  if (!run(git_status, status_env) || !run(overview_sh, summary_env)) {
    std::fprintf(stderr, "cannot run the reference commands\n");
    return 1;
  }

  std::vector<double> status_ms, git_ms, overview_ms, sh_ms;
  // Each round times the tool and its reference command back to back, so load changes hit both.
  for (int i = 0; i < rounds; ++i) {
    status_ms.push_back(time_ms(status_call));
    git_ms.push_back(time_ms([&] { run(git_status, status_env); }));
    overview_ms.push_back(time_ms(overview_call));
    sh_ms.push_back(time_ms([&] { run(overview_sh, summary_env); }));
  }
  const double status = median(status_ms), git = median(git_ms), overview = median(overview_ms), sh = median(sh_ms);
  std::printf("tree: %s (git_status text: %zu bytes)\n", tree.c_str(), listed);
  std::printf("git_status:                              %8.2f ms (median of %d)\n", status, rounds);
  std::printf("git status --porcelain=v2 --branch ...:  %8.2f ms (median of %d)\n", git, rounds);
  // Prints met when the ratio is at or below 1.2, otherwise MISSED.
  std::printf("ratio git_status/git: %.2f (goal 1.20: %s)\n", status / git, status / git <= 1.2 ? "met" : "MISSED");
  std::printf("workspace_overview:                      %8.2f ms (median of %d)\n", overview, rounds);
  std::printf("git status --short + rg + head:          %8.2f ms (median of %d)\n", sh, rounds);
  std::printf("ratio workspace_overview/sh: %.2f (goal 1.50: %s)\n", overview / sh,
              overview / sh <= 1.5 ? "met" : "MISSED");
  return 0;
}
