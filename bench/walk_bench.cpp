// The directory walker against ripgrep's single-threaded walk, in the same run: each round walks
// the tree once with the walker (ignore files on, hidden entries skipped, every file's path
// written out as rg writes it) and runs `rg --files -j1 --sort path` once on it. Prints the median
// of each and their ratio; a ratio of at most 1.00 means the walker is no slower.
//
// walk_bench [ROOT] [ROUNDS]   (defaults: /usr/include, 15)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/fs/walk.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::tools::fs::EntryKind;
using quorvel::tools::fs::Walker;
using quorvel::tools::fs::WalkOptions;

struct WalkCount {
  std::size_t files = 0;
  std::size_t errors = 0;
};

// One walk; the file paths go to `out` one per line, like rg's output.
WalkCount walk_once(const std::string& root, int out) {
  WalkCount count;
  std::string buffer;
  Walker walker(root, WalkOptions{});
  while (auto item = walker.next()) {
    if (!item->has_value()) {
      ++count.errors;
      continue;
    }
    if ((*item)->kind != EntryKind::File || (*item)->depth == 0) continue;
    ++count.files;
    buffer.append((*item)->path);
    buffer.push_back('\n');
    if (buffer.size() >= 64 * 1024) {
      (void)!::write(out, buffer.data(), buffer.size());
      buffer.clear();
    }
  }
  (void)!::write(out, buffer.data(), buffer.size());
  return count;
}

// One ripgrep run with its output counted line by line; -1 when it cannot run.
long rg_once(const std::string& root) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> args = {"rg", "--files", "-j1", "--sort", "path", root};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return -1;
  }
  long lines = 0;
  char chunk[65536];
  for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;) lines += std::count(chunk, chunk + got, '\n');
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? lines : -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : "/usr/include";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  // Warm the page cache for both.
  const WalkCount counted = walk_once(root, null_fd);
  const long rg_files = rg_once(root);
  if (rg_files < 0) {
    std::fprintf(stderr, "cannot run rg\n");
    return 1;
  }

  std::vector<double> walker_ms, rg_ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    walk_once(root, null_fd);
    walker_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    rg_once(root);
    rg_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double ours = median(walker_ms);
  const double theirs = median(rg_ms);
  std::printf("tree: %s (%zu files by the walker, %ld by rg, %zu errors)\n", root.c_str(), counted.files, rg_files,
              counted.errors);
  std::printf("walker (ignore rules on):      %8.2f ms (median of %d)\n", ours, rounds);
  std::printf("rg --files -j1 --sort path:    %8.2f ms (median of %d)\n", theirs, rounds);
  std::printf("ratio walker/rg: %.2f (%s)\n", ours / theirs,
              ours <= theirs ? "no slower than ripgrep" : "SLOWER than ripgrep");
  return counted.files == static_cast<std::size_t>(rg_files) ? 0 : 2;
}
