#pragma once
// Tests that use the session's display take turns, by a lock file per display, so that ctest -j
// runs them one at a time: the display has one keyboard focus and one clipboard, and keys typed
// for one test's box must not land in a window another test has just mapped. CTest itself keeps
// them apart (the display tests of a binary share one resource lock, see quorvel_test), so the
// turn is normally free at once; the lock covers runs outside ctest. The wait for it has a limit
// of its own: a test that did not get its turn fails and says so, and never sits until ctest's.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace quorvel::test {

class DisplayTurn {
 public:
  /// Waits for the turn on $DISPLAY, at most `limit`. Without a display, holds nothing.
  explicit DisplayTurn(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) return;
    std::string name = "/tmp/quorvel-test-display-";
    for (const char* c = display; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    fd_ = ::open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "waited " << limit.count() << " ms for the turn on the display " << display
                      << "; another test kept it";
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~DisplayTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  DisplayTurn(const DisplayTurn&) = delete;
  DisplayTurn& operator=(const DisplayTurn&) = delete;

  /// Whether the turn is held.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace quorvel::test
