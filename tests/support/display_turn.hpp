#pragma once
// Tests that use the session's display take turns, by a lock file per display, so that ctest -j
// runs them one at a time: the display has one keyboard focus and one clipboard, and keys typed
// for one test's box must not land in a window another test has just mapped.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace quorvel::test {

class DisplayTurn {
 public:
  /// Waits for the turn on $DISPLAY. Without a display, holds nothing.
  DisplayTurn() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) return;
    std::string name = "/tmp/quorvel-test-display-";
    for (const char* c = display; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    fd_ = ::open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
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
