#pragma once
// Reaching a folder without following symbolic links, so that a link put in place of a folder
// (or of any folder above it) is refused instead of leading somewhere else. The kernel's openat2
// with RESOLVE_NO_SYMLINKS does it in one call; where it is missing (kernels before 5.6, or a
// seccomp filter that refuses it) the path is walked one folder at a time with O_NOFOLLOW.
#include <fcntl.h>

#include <filesystem>
#include <string>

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

/// Opens the item at the absolute `path` with the open(2) `flags` (O_CLOEXEC is added) without
/// following a link at any component, the last one included: a link anywhere fails with ELOOP,
/// a component on the way that is not a folder with ENOTDIR, a missing one with ENOENT. A link at
/// the end is refused with O_PATH too. Blocking.
Expected<OwnedFd, common::IoError> open_no_follow(const std::filesystem::path& path, int flags);

/// Opens the item `relative` below the open folder `base` the same way, and never outside it
/// (no "..", no absolute path). An empty `relative` opens `base` itself again. Blocking.
Expected<OwnedFd, common::IoError> open_beneath(int base, const std::filesystem::path& relative, int flags);

/// open_no_follow for a folder that is only used as a descriptor for the *at calls (O_PATH |
/// O_DIRECTORY): a folder the user may enter but not list (-wx) opens too. Blocking.
Expected<OwnedFd, common::IoError> open_folder_no_follow(const std::filesystem::path& path);

/// open_beneath the same way, for a folder used as a descriptor. Blocking.
Expected<OwnedFd, common::IoError> open_folder_beneath(int base, const std::filesystem::path& relative);

/// The folder of the absolute `path`, opened as a descriptor the way open_folder_no_follow does,
/// and the item's name in it ("/" is its own folder, named ".").
struct ParentFolder {
  OwnedFd folder;
  std::string name;
};
Expected<ParentFolder, common::IoError> open_parent_no_follow(const std::filesystem::path& path);

namespace detail {

/// The road taken where openat2 is missing: one O_NOFOLLOW step per component from `base`
/// (AT_FDCWD for an absolute path), the last one opened with `flags`; ".." fails with EXDEV.
/// Exposed so tests can hold it to the kernel's own answers.
Expected<OwnedFd, common::IoError> walk_no_follow(int base, const std::filesystem::path& path,
                                                  int flags = O_PATH | O_DIRECTORY);

}  // namespace detail

}  // namespace quorvel::platform
