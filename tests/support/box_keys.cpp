#include "support/box_keys.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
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

namespace {

// Runs a command; its exit code (-1 when it did not run or ended by a signal) and, when `output`
// is given, its standard output there.
int run(std::vector<std::string> argv, std::string* output) {
  std::vector<char*> raw;
  for (auto& text : argv) raw.push_back(text.data());
  raw.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (output != nullptr && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t child = -1;
  const int failed = ::posix_spawnp(&child, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    ::close(fds[1]);
    char buffer[1024];
    for (ssize_t got = 0; failed == 0 && (got = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
      if (got > 0) output->append(buffer, static_cast<std::size_t>(got));
      if (got < 0 && errno != EINTR) break;
    }
    ::close(fds[0]);
  }
  if (failed != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_quietly(std::vector<std::string> argv) { return run(std::move(argv), nullptr); }

std::vector<std::string> shown_boxes(pid_t pid, const std::string& title) {
  std::string listed;
  (void)run(search(pid, title), &listed);
  std::vector<std::string> ids;
  std::istringstream lines(listed);
  for (std::string id; lines >> id;) ids.push_back(id);
  return ids;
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

::testing::AssertionResult answer_window(pid_t pid, const std::string& title, const std::string& id,
                                         const std::string& keys) {
  const auto mapped = [&] {
    const auto ids = shown_boxes(pid, title);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // A search that meets another window going away in the middle of its walk (BadWindow) exits as
  // one that found nothing: the box counts as gone only when two searches in a row miss it.
  const auto gone = [&] {
    if (mapped()) return false;
    std::this_thread::sleep_for(100ms);
    return !mapped();
  };
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (run_quietly({"timeout", "10", "xdotool", "windowfocus", "--sync", id}) != 0) {
      if (gone()) return ::testing::AssertionSuccess();  // went meanwhile
      continue;
    }
    if (run_quietly({"timeout", "10", "xdotool", "key", keys}) != 0) continue;
    for (int poll = 0; poll < 30; ++poll) {
      if (gone()) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
  }
  return ::testing::AssertionFailure() << "the box \"" << title << "\" (window " << id << ") was still open after "
                                       << kAttempts << " times focusing it and typing " << keys;
}

::testing::AssertionResult answer_box(pid_t pid, const std::string& title, const std::string& keys,
                                      std::chrono::milliseconds appear) {
  if (auto shown = wait_for_box(pid, title, appear); !shown) return shown;
  auto ids = shown_boxes(pid, title);
  if (ids.empty()) {
    // Went meanwhile, or a search that met another window going away: looked for once more.
    std::this_thread::sleep_for(100ms);
    ids = shown_boxes(pid, title);
    if (ids.empty()) return ::testing::AssertionSuccess();
  }
  return answer_window(pid, title, ids.front(), keys);
}

}  // namespace quorvel::test
