/*
 * Reads small /proc and /sys files into a string, looping on read() until end of file because
 * their reported size is not used, and never past a byte bound; the path forms open the file, hand
 * it to read_open_file, then close it.
 */
#include "platform/proc_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::platform {

std::optional<std::string> read_open_file(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < limit) {
    // Each read asks for at most the remaining budget: with limit 5000 and 4096 bytes held, it
    // asks for 904, so the result never exceeds limit.
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::optional<std::string> read_proc_file(const char* path, std::size_t limit) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  auto bytes = read_open_file(fd, limit);
  ::close(fd);
  return bytes;
}

std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit) {
  return read_proc_file(path.c_str(), limit);
}

}  // namespace quorvel::platform
