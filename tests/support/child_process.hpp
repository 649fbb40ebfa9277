#pragma once
// A child process for tests that look at or stop processes: started with posix_spawn from an
// argument list, killed (if still running) and reaped when the object goes away. Reaping is the
// test's own business: a killed child stays a zombie until then.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::test {

class ChildProcess {
 public:
  /// Starts `argv[0]` (a path) with these arguments; stdin, stdout and stderr are inherited.
  explicit ChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    const int error = ::posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ);
    if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn");
  }
  ~ChildProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  /// Waits for the child's end and collects it; its wait status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

/// Polls `done()` every 10 ms until it holds or `limit` passes; whether it held.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quorvel::test
