#pragma once
// Reaching a folder without following symbolic links, so that a link put in place of a folder
// (or of any folder above it) is refused instead of leading somewhere else. The kernel's openat2
// with RESOLVE_NO_SYMLINKS does it in one call; where it is missing (kernels before 5.6, or a
// seccomp filter that refuses it) the path is walked one folder at a time with O_NOFOLLOW.
#include <filesystem>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::platform {

/// An open file descriptor, closed when it goes out of scope.
class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

/// Opens the folder at the absolute `path` for reading (O_DIRECTORY, O_CLOEXEC) without
/// following a link at any component: a link anywhere fails with ELOOP, a component that is not
/// a folder with ENOTDIR, a missing one with ENOENT. Blocking.
Expected<OwnedFd, common::IoError> open_folder_no_follow(const std::filesystem::path& path);

/// Opens the folder `relative` below the open folder `base` the same way, and never outside it
/// (no "..", no absolute path). An empty `relative` opens `base` itself again. Blocking.
Expected<OwnedFd, common::IoError> open_folder_beneath(int base, const std::filesystem::path& relative);

namespace detail {

/// The road taken where openat2 is missing: one O_NOFOLLOW step per component from `base`
/// (AT_FDCWD for an absolute path); ".." fails with EXDEV. Exposed so tests can hold it to the
/// kernel's own answers.
Expected<OwnedFd, common::IoError> walk_no_follow(int base, const std::filesystem::path& path);

}  // namespace detail

}  // namespace quorvel::platform
