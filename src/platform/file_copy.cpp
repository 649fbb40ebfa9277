#include "platform/file_copy.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::platform {

namespace {

using common::IoError;

/// Closes a descriptor when it goes out of scope, unless it was released.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  /// Closes now and reports the result; a failed close can mean lost writes.
  Expected<void, IoError> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return unexpected(IoError::last());
    return {};
  }

 private:
  int fd_;
};

/// Removes a file this copy created when the copy does not finish.
class Leftover {
 public:
  Leftover(int folder, std::string path) : folder_(folder), path_(std::move(path)) {}
  ~Leftover() {
    if (!path_.empty()) ::unlinkat(folder_, path_.c_str(), 0);
  }
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;
  void keep() { path_.clear(); }

 private:
  int folder_;
  std::string path_;
};

Expected<void, IoError> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    if (written == 0) return unexpected(IoError::from_kind("failed to write whole buffer"));
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Expected<void, IoError> copy_by_reading(int in, int out) {
  // On the stack: most files that come here are small or empty, and a heap block of this size
  // would be mapped and unmapped for each one.
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    if (got == 0) return {};
    if (auto written = write_all(out, buffer, static_cast<std::size_t>(got)); !written) return written;
  }
}

/// The kernel copies inside one file system or between those that support it; where it cannot
/// (another file system on an older kernel, a file system without support) or reports nothing
/// for a file that may still have contents (pseudo-files report size 0), the bytes are read and
/// written instead. The fallback is only taken before the first byte has been copied.
Expected<void, IoError> copy_contents(int in, int out) {
  bool copied_any = false;
  for (;;) {
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (copied < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      const bool unsupported =
          code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL || code == EPERM || code == ETXTBSY;
      if (!copied_any && unsupported) return copy_by_reading(in, out);
      return unexpected(IoError::from_errno(code));
    }
    if (copied == 0) return copied_any ? Expected<void, IoError>{} : copy_by_reading(in, out);
    copied_any = true;
  }
}

/// The permission bits and the modification time of the source; the access time is left as the
/// copy made it.
Expected<void, IoError> carry_over(int out, const struct stat& source) {
  if (::fchmod(out, source.st_mode & 0777) != 0) return unexpected(IoError::last());
  const struct timespec times[2] = {{0, UTIME_OMIT}, source.st_mtim};
  if (::futimens(out, times) != 0) return unexpected(IoError::last());
  return {};
}

std::string parent_of(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::string(".") : parent.native();
}

/// Creates a new hidden temporary file beside `destination` (relative to `folder`) and answers its
/// descriptor and name.
Expected<std::pair<int, std::string>, IoError> create_temporary(int folder, const std::filesystem::path& destination) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return unexpected(IoError::last());
    std::string name = parent_of(destination) + "/.copy-";
    for (const unsigned char byte : random) name += kChars[byte % kChars.size()];
    name += ".tmp";
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    if (errno != EEXIST) return unexpected(IoError::last());
  }
  return unexpected(IoError::from_errno(EEXIST));
}

}  // namespace

Expected<void, IoError> copy_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  CopyMode mode) {
  return copy_file_at(AT_FDCWD, source, AT_FDCWD, destination, mode);
}

Expected<void, IoError> copy_file_at(int from_folder, const std::filesystem::path& source, int to_folder,
                                     const std::filesystem::path& destination, CopyMode mode) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below anyway.
  Fd in(::openat(from_folder, source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return unexpected(IoError::last());
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return unexpected(IoError::last());
  if (!S_ISREG(info.st_mode)) return unexpected(IoError::from_kind(std::string(kNotRegularText)));
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::string written_path;
  int out_fd = -1;
  if (mode == CopyMode::CreateNew) {
    // O_EXCL with O_CREAT never follows a link at the destination, dangling or not.
    out_fd = ::openat(to_folder, destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out_fd < 0) return unexpected(IoError::last());
    written_path = destination.native();
  } else {
    struct stat existing {};
    if (::fstatat(to_folder, destination.c_str(), &existing, 0) == 0 && existing.st_dev == info.st_dev &&
        existing.st_ino == info.st_ino) {
      return unexpected(IoError::from_kind(std::string(kSameFileText)));
    }
    auto temporary = create_temporary(to_folder, destination);
    if (!temporary) return unexpected(temporary.error());
    out_fd = temporary->first;
    written_path = std::move(temporary->second);
  }
  Fd out(out_fd);
  Leftover leftover(to_folder, written_path);

  if (auto copied = copy_contents(in.get(), out.get()); !copied) return copied;
  if (auto kept = carry_over(out.get(), info); !kept) return kept;
  if (auto closed = out.close(); !closed) return closed;
  if (mode == CopyMode::Replace && ::renameat(to_folder, written_path.c_str(), to_folder, destination.c_str()) != 0) {
    return unexpected(IoError::last());
  }
  leftover.keep();
  return {};
}

}  // namespace quorvel::platform
