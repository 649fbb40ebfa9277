/*
 * Captures the process log in an anonymous memory file: the single instance hands one descriptor
 * to the logger and keeps a duplicate. mark() takes the file's size as a byte offset, and
 * lines_since() rereads what was written after such an offset. Both flush the logger first, so
 * they cover everything logged before the call.
 */
#include "log_capture.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "common/log.hpp"

namespace quorvel::test {

LogCapture& LogCapture::instance() {
  // Never deleted, so the memory file and the installed logger remain until the process ends.
  static LogCapture* capture = new LogCapture();
  return *capture;
}

LogCapture::LogCapture() {
  const int fd = ::memfd_create("quorvel-test-log", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  // A second descriptor on the same memory file; pread and fstat leave the file offset the logger
  // writes at untouched.
  fd_ = ::dup(fd);
  if (!common::log::init(fd, common::log::Filter(common::log::Level::Trace))) {
    throw std::runtime_error("another logger is installed");
  }
}

std::size_t LogCapture::mark() const {
  common::log::flush();  // lines logged before the mark are written before it
  struct stat info {};
  ::fstat(fd_, &info);
  return static_cast<std::size_t>(info.st_size);
}

std::vector<std::string> LogCapture::lines_since(std::size_t mark) const {
  common::log::flush();
  std::string text;
  char buffer[4096];
  for (off_t offset = static_cast<off_t>(mark);;) {
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Drop the time stamp and the padding before the level.
    const std::size_t level = line.find_first_not_of(' ', line.find(' '));
    // Example: "T   WARN relay: up" has its first space at 1 and its next non-space at 4, giving
    // "WARN relay: up"; a line without a space is kept whole.
    lines.push_back(level == std::string::npos ? line : line.substr(level));
    start = end + 1;
  }
  return lines;
}

}  // namespace quorvel::test
