#include "platform/no_follow.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvel::platform {

namespace {

using common::IoError;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

/// openat2, when the kernel offers it; ENOSYS (or EPERM from a filter) sends the caller to the walk.
int call_openat2(int base, const char* path, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(kFolderFlags);
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, base, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

bool walk_instead(int code) { return code == ENOSYS || code == EPERM || code == E2BIG; }

}  // namespace

namespace detail {

// ".." is refused (EXDEV, as openat2 does under RESOLVE_BENEATH): every path given here is
// canonical or relative below `base`.
Expected<OwnedFd, IoError> walk_no_follow(int base, const std::filesystem::path& path) {
  OwnedFd current(::openat(base, path.is_absolute() ? "/" : ".", kFolderFlags));
  if (current.get() < 0) return unexpected(IoError::last());
  for (const auto& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return unexpected(IoError::from_errno(EXDEV));
    OwnedFd next(::openat(current.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (next.get() < 0) {
      // With O_DIRECTORY a link answers ENOTDIR; openat2 says ELOOP, and so does this road.
      const int code = errno;
      struct stat info {};
      if (code == ENOTDIR && ::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        return unexpected(IoError::from_errno(ELOOP));
      }
      return unexpected(IoError::from_errno(code));
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace detail

namespace {

Expected<OwnedFd, IoError> open_folder(int base, const std::filesystem::path& path, std::uint64_t resolve) {
  const int fd = call_openat2(base, path.empty() ? "." : path.c_str(), resolve);
  if (fd >= 0) return OwnedFd(fd);
  if (!walk_instead(errno)) return unexpected(IoError::last());
  return detail::walk_no_follow(base, path);
}

}  // namespace

void OwnedFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Expected<OwnedFd, IoError> open_folder_no_follow(const std::filesystem::path& path) {
  if (!path.is_absolute()) return unexpected(IoError::from_errno(EINVAL));
  return open_folder(AT_FDCWD, path, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

Expected<OwnedFd, IoError> open_folder_beneath(int base, const std::filesystem::path& relative) {
  if (relative.is_absolute()) return unexpected(IoError::from_errno(EXDEV));
  return open_folder(base, relative, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH);
}

}  // namespace quorvel::platform
