#include "support/box_keys.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace quorvel::test {

namespace {

using namespace std::chrono_literals;

// The title as an anchored xdotool pattern (a POSIX extended regular expression).
std::string exact_pattern(const std::string& title) {
  std::string out = "^";
  for (const char c : title) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

std::vector<std::string> search(pid_t pid, const std::string& title) {
  return {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", exact_pattern(title)};
}

}  // namespace

int run_quietly(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& text : argv) raw.push_back(text.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int failed = ::posix_spawnp(&child, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool box_shown(pid_t pid, const std::string& title) { return run_quietly(search(pid, title)) == 0; }

::testing::AssertionResult wait_for_box(pid_t pid, const std::string& title, std::chrono::milliseconds limit,
                                        bool shown) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (box_shown(pid, title) != shown) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure()
             << "waited " << limit.count() << " ms for the box \"" << title << "\" to " << (shown ? "show" : "go");
    }
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult answer_box(pid_t pid, const std::string& title, const std::string& keys,
                                      std::chrono::milliseconds appear) {
  if (auto shown = wait_for_box(pid, title, appear); !shown) return shown;
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<std::string> focus = search(pid, title);
    focus.insert(focus.begin(), {"timeout", "10"});
    focus.insert(focus.end(), {"windowfocus", "--sync"});
    if (run_quietly(focus) != 0) {
      if (!box_shown(pid, title)) return ::testing::AssertionSuccess();  // went meanwhile
      continue;
    }
    if (run_quietly({"timeout", "10", "xdotool", "key", keys}) != 0) continue;
    if (wait_for_box(pid, title, 3s, false)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the box \"" << title << "\" was still open after " << kAttempts
                                       << " times focusing it and typing " << keys;
}

}  // namespace quorvel::test
