// search_content's blocking search against ripgrep's single-threaded search over one tree, in the
// same run: a case-sensitive literal that matches nothing, a case-insensitive one, and a common
// word (first page only; rg's output is cut by `head -n 200`, which stops it at the broken pipe).
// Prints the tree's file count and size, the median of each, and the ratios.
//
// search_bench [ROOT] [ROUNDS]   (defaults: /usr/include, 9)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/fs/walk.hpp"
#include "tools/search/search_tree.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorvel::tools;

// Runs a shell command line with its output sent to /dev/null; false when it could not run.
bool run_shell(const std::string& line) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string sh = "sh", c = "-c", text = line;
  char* argv[] = {sh.data(), c.data(), text.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Case {
  const char* name;
  const char* pattern;
  bool first_page;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : "/usr/include";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;

  // The tree as the search sees it: the walker's plain files.
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  {
    fs::Walker walker(root, fs::WalkOptions{});
    while (auto item = walker.next()) {
      if (!item->has_value() || (*item)->kind != fs::EntryKind::File) continue;
      ++files;
      if (auto st = walker.metadata()) bytes += static_cast<std::uint64_t>(st->st_size);
    }
  }
  std::printf("tree: %s, %zu files, %.1f MiB\n", root.c_str(), files, static_cast<double>(bytes) / (1 << 20));

  const Case cases[] = {
      {"case-sensitive literal, no match", "QuorvelNoSuchText", false},
      {"case-insensitive literal, no match", "quorvelnosuchtext", false},
      {"common word, first page", "int", true},
  };
  int status = 0;
  for (const Case& c : cases) {
    search::ContentQuery query;
    query.pattern = c.pattern;
    const std::string rg = std::string("rg -j1 --sort path -n -S -e '") + c.pattern + "' '" + root + "'" +
                           (c.first_page ? " | head -n 200" : "");
    // Warm the page cache for both.
    auto warm = search::search_tree(query, root, 200, kMaxOutputBytes);
    if (!warm || !run_shell(rg)) {
      std::fprintf(stderr, "cannot run the search or rg\n");
      return 1;
    }
    std::vector<double> ours_ms, rg_ms;
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      auto text = search::search_tree(query, root, 200, kMaxOutputBytes);
      ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      start = Clock::now();
      run_shell(rg);
      rg_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double ours = median(ours_ms), theirs = median(rg_ms);
    std::printf("%-38s search_content %8.2f ms, rg %8.2f ms (medians of %d), ratio %.2f\n", c.name, ours, theirs,
                rounds, ours / theirs);
  }
  return status;
}
