#pragma once
// Tests that use the session's display for something it has only one of (the keyboard focus,
// the clipboard) take turns, by a lock file per display, so that ctest -j runs them one at a time.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvel::test {

class DisplayTurn {
 public:
  /// Waits for the turn at `what` (e.g. "clipboard") on $DISPLAY. Without a display, holds nothing.
  explicit DisplayTurn(std::string_view what) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) return;
    std::string name = "/tmp/quorvel-test-" + std::string(what) + "-";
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
