#include "platform/pseudo_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace quorvel::platform {

Expected<PseudoTerminal, common::IoError> PseudoTerminal::open(std::uint16_t rows, std::uint16_t columns) {
  // posix_openpt/grantpt/unlockpt through openpty, then close-on-exec on both sides (openpty has
  // no flag for it; nothing forks between the two calls in a way that matters, since every
  // child Quorvel starts closes every descriptor it was not given).
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return unexpected(common::IoError::last());
  PseudoTerminal terminal(master, slave, -1);
  if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    return unexpected(common::IoError::last());
  }
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) return unexpected(common::IoError::last());
  terminal.stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (terminal.stop_ < 0) return unexpected(common::IoError::last());
  return terminal;
}

PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      slave_(std::exchange(other.slave_, -1)),
      stop_(std::exchange(other.stop_, -1)) {}

PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept {
  if (this != &other) {
    close_all();
    master_ = std::exchange(other.master_, -1);
    slave_ = std::exchange(other.slave_, -1);
    stop_ = std::exchange(other.stop_, -1);
  }
  return *this;
}

PseudoTerminal::~PseudoTerminal() { close_all(); }

void PseudoTerminal::close_all() noexcept {
  for (int* fd : {&master_, &slave_, &stop_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void PseudoTerminal::close_slave() noexcept {
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

Expected<std::size_t, common::IoError> PseudoTerminal::read(std::span<char> buffer) {
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return unexpected(common::IoError::last());
    }
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(master_, buffer.data(), buffer.size());
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return 0;
    // Every holder of the slave has closed it: the output has ended.
    if (errno == EIO) return 0;
    if (errno == EAGAIN || errno == EINTR) continue;
    return unexpected(common::IoError::last());
  }
}

void PseudoTerminal::stop_reading() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
}

Expected<void, common::IoError> PseudoTerminal::write_all(std::string_view bytes,
                                                          std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(master_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return unexpected(common::IoError::last());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return unexpected(common::IoError::from_errno(ETIMEDOUT));
    pollfd fd{master_, POLLOUT, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return unexpected(common::IoError::last());
    }
  }
  return {};
}

bool PseudoTerminal::is_canonical() const noexcept {
  // The master reports the line discipline settings the program made on its side.
  termios settings{};
  if (::tcgetattr(master_, &settings) != 0) return true;
  return (settings.c_lflag & ICANON) != 0;
}

pid_t PseudoTerminal::foreground_group() const noexcept {
  // The master answers for the slave's side: the group its session leader made the foreground.
  const pid_t group = ::tcgetpgrp(master_);
  return group > 0 ? group : -1;
}

}  // namespace quorvel::platform
