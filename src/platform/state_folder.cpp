#include "platform/state_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "platform/folders.hpp"

namespace quorvel::platform {

namespace fs = std::filesystem;

fs::path quorvel_state_path(const char* name) {
  const auto state = state_home();
  return (state ? *state : fs::path("/nonexistent")) / "quorvel" / name;
}

Expected<OwnedFd, common::IoError> open_own_folder(int parent, const char* name, const fs::path& path) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST && errno != EACCES) {
    return unexpected(common::IoError::last());
  }
  OwnedFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 && errno == EACCES) {
    // In a folder we cannot enter nothing could be made: its owner's rights are given back,
    // through an O_PATH descriptor (which needs no right on the folder) of that very folder.
    const OwnedFd place(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (place.get() >= 0 && ::fstat(place.get(), &info) == 0 && info.st_uid == ::getuid()) {
      const std::string link = fmt::format("/proc/self/fd/{}", place.get());
      if (::chmod(link.c_str(), 0700) == 0) fd = OwnedFd(::open(link.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  if (fd.get() < 0) return unexpected(common::IoError::last());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(common::IoError::last());
  if (info.st_uid != ::getuid()) {
    return unexpected(common::IoError::from_kind(fmt::format("{} belongs to another user", path.string())));
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return unexpected(common::IoError::last());
  return fd;
}

Expected<OwnedFd, common::IoError> open_state_folder(const char* name) {
  const auto state = state_home();
  if (!state) return unexpected(common::IoError::from_kind("the user has no home folder"));
  // Missing folders on the way are made as the XDG base folders are: 0700.
  fs::path made;
  for (const fs::path& part : *state) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(common::IoError::last());
  }
  OwnedFd above(::open(state->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (above.get() < 0) return unexpected(common::IoError::last());
  auto quorvel = open_own_folder(above.get(), "quorvel", *state / "quorvel");
  if (!quorvel) return unexpected(std::move(quorvel.error()));
  return open_own_folder(quorvel->get(), name, *state / "quorvel" / name);
}

}  // namespace quorvel::platform
