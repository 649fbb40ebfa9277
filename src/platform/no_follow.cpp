#include "platform/no_follow.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quorvel::platform {

namespace {

using common::IoError;

// The folders passed on the way are only descriptors for the next step.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// openat2, when the kernel offers it; ENOSYS (or EPERM from a filter) sends the caller to the walk.
int call_openat2(int base, const char* path, int flags, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, base, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

bool walk_instead(int code) { return code == ENOSYS || code == EPERM || code == E2BIG; }

/// ELOOP when `name` in `folder` is a link, else `code`: with O_DIRECTORY a link answers ENOTDIR,
/// where openat2 says ELOOP.
int link_or(int folder, const char* name, int code) {
  struct stat info {};
  if (code == ENOTDIR && ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    return ELOOP;
  }
  return code;
}

}  // namespace

namespace detail {

// ".." is refused (EXDEV, as openat2 does under RESOLVE_BENEATH): every path given here is
// canonical or relative below `base`.
Expected<OwnedFd, IoError> walk_no_follow(int base, const std::filesystem::path& path, int flags) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return unexpected(IoError::from_errno(EXDEV));
    names.push_back(name);
  }
  const char* start = path.is_absolute() ? "/" : ".";
  OwnedFd current(::openat(base, start, (names.empty() ? flags : kStepFlags) | O_CLOEXEC));
  if (current.get() < 0) return unexpected(IoError::last());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const char* name = names[i].c_str();
    OwnedFd next(::openat(current.get(), name, last ? flags | O_NOFOLLOW | O_CLOEXEC : kStepFlags));
    if (next.get() < 0) return unexpected(IoError::from_errno(link_or(current.get(), name, errno)));
    // O_PATH | O_NOFOLLOW opens a link itself instead of refusing it.
    struct stat info {};
    if (last && (flags & O_PATH) != 0 && ::fstat(next.get(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return unexpected(IoError::from_errno(ELOOP));
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace detail

namespace {

Expected<OwnedFd, IoError> open_item(int base, const std::filesystem::path& path, int flags, std::uint64_t resolve) {
  const int fd = call_openat2(base, path.empty() ? "." : path.c_str(), flags, resolve);
  if (fd >= 0) return OwnedFd(fd);
  if (!walk_instead(errno)) return unexpected(IoError::last());
  return detail::walk_no_follow(base, path, flags);
}

}  // namespace

void OwnedFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Expected<OwnedFd, IoError> open_no_follow(const std::filesystem::path& path, int flags) {
  if (!path.is_absolute()) return unexpected(IoError::from_errno(EINVAL));
  return open_item(AT_FDCWD, path, flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

Expected<OwnedFd, IoError> open_beneath(int base, const std::filesystem::path& relative, int flags) {
  if (relative.is_absolute()) return unexpected(IoError::from_errno(EXDEV));
  return open_item(base, relative, flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH);
}

Expected<OwnedFd, IoError> open_folder_no_follow(const std::filesystem::path& path) {
  return open_no_follow(path, O_PATH | O_DIRECTORY);
}

Expected<OwnedFd, IoError> open_folder_beneath(int base, const std::filesystem::path& relative) {
  return open_beneath(base, relative, O_PATH | O_DIRECTORY);
}

Expected<ParentFolder, IoError> open_parent_no_follow(const std::filesystem::path& path) {
  const bool top = !path.has_relative_path();
  auto folder = open_folder_no_follow(top ? path : path.parent_path());
  if (!folder) return unexpected(std::move(folder.error()));
  return ParentFolder{std::move(*folder), top ? std::string(".") : path.filename().native()};
}

}  // namespace quorvel::platform
