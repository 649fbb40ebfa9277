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

namespace {

// The error `code` met at the folder `path`, which it names: the folder in the way.
common::IoError error_at(const fs::path& path, int code) {
  return common::IoError::from_kind(fmt::format("{}: {}", path.string(), common::IoError::from_errno(code).text()));
}

// Whether this process may pass through the open folder `fd` (a lookup of "." needs the right to
// search it, as any name below it would).
bool can_pass(int fd) {
  const OwnedFd probe(::openat(fd, ".", O_PATH | O_CLOEXEC));
  return probe.get() >= 0 || errno != EACCES;
}

// Whether a folder in the open folder `parent` is Quorvel's by its place: `parent` is this user's
// and nobody else may make anything in it, so that nobody but root made what lies there.
bool ours_by_place(int parent) {
  struct stat info {};
  return ::fstat(parent, &info) == 0 && info.st_uid == ::getuid() && (info.st_mode & 022) == 0;
}

// Opens the folder `path` (O_PATH) one folder at a time from the root, making the missing ones
// (0700, as the XDG base folders are made). A developer program may change the mode of any folder
// of the user's (no domain holds a file's metadata), and with ~/.local or the state folder closed
// no run could start: a folder on the way that is this user's and that this process cannot pass
// (or, for a missing folder, write in) gets its owner's rights back. Each is opened from its
// parent's descriptor without following a link and changed through that descriptor. A link on the
// way (a home folder under /home -> /var/home, a ~/.local the user links elsewhere) is followed,
// as the system would, but the folder it leads to is never changed, only the ones below it.
// Below a home folder of this user's, a folder on the way that a root program gave to another user
// (chown) is taken back where it is ours by its place (only root may), as Quorvel's own folders
// are: a root Quorvel's ~/.local/state given away would stop every later start. Never above the
// home folder, nor below another user's home (root started with that user's HOME), where a folder
// of another user's may well be theirs. Errors name the folder in the way.
Expected<OwnedFd, common::IoError> open_folder_on_path(const fs::path& path) {
  const auto home = home_dir();
  fs::path home_path = home ? home->lexically_normal() : fs::path();
  if (!home_path.has_filename()) home_path = home_path.parent_path();
  // Whether `at` lies at or below a home folder of this user's, reached without a link.
  bool below_own_home = false;
  if (!path.is_absolute()) {
    return unexpected(common::IoError::from_kind(fmt::format("{} is not absolute", path.string())));
  }
  OwnedFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return unexpected(error_at("/", errno));
  fs::path walked = "/";
  // Whether `at` was reached through a link, and so is not to be changed.
  bool linked = false;
  const auto pass = [&] { return can_pass(at.get()) || (!linked && give_owner_rights_back(at.get())); };
  for (const fs::path& part : path.relative_path()) {
    if (part.empty()) continue;
    if (!pass()) return unexpected(error_at(walked, EACCES));
    OwnedFd next(::openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT) {
      int made = ::mkdirat(at.get(), part.c_str(), 0700);
      if (made != 0 && errno == EACCES && !linked && give_owner_rights_back(at.get())) {
        made = ::mkdirat(at.get(), part.c_str(), 0700);
      }
      if (made != 0 && errno != EEXIST) return unexpected(error_at(walked, errno));
      next = OwnedFd(::openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (next.get() < 0) return unexpected(error_at(walked / part, errno));
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return unexpected(error_at(walked / part, errno));
    linked = S_ISLNK(info.st_mode);
    if (linked) {
      next = OwnedFd(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (next.get() < 0) return unexpected(error_at(walked / part, errno));
    } else if (!S_ISDIR(info.st_mode)) {
      return unexpected(error_at(walked / part, ENOTDIR));
    }
    if (below_own_home && !linked && info.st_uid != ::getuid() && ours_by_place(at.get())) {
      ::fchownat(next.get(), "", ::getuid(), ::getgid(), AT_EMPTY_PATH);
      ::fstat(next.get(), &info);
    }
    at = std::move(next);
    walked /= part;
    if (walked == home_path) below_own_home = true;
    // A link, or a folder still another user's, ends the stretch where folders are taken back.
    below_own_home = below_own_home && !linked && info.st_uid == ::getuid();
  }
  if (!pass()) return unexpected(error_at(walked, EACCES));
  return at;
}

}  // namespace

fs::path quorvel_state_path(const char* name) {
  const auto state = state_home();
  return (state ? *state : fs::path("/nonexistent")) / "quorvel" / name;
}

bool give_owner_rights_back(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0700) == 0700) {
    return false;
  }
  return ::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), (info.st_mode & 07777) | 0700) == 0;
}

Expected<OwnedFd, common::IoError> open_own_folder(int parent, const char* name, const fs::path& path) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST && errno != EACCES) {
    return unexpected(error_at(path, errno));
  }
  OwnedFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 && errno == EACCES) {
    // In a folder we cannot enter nothing could be made: its owner's rights are given back,
    // through an O_PATH descriptor (which needs no right on the folder) of that very folder.
    const OwnedFd place(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (place.get() >= 0 && give_owner_rights_back(place.get())) {
      fd = OwnedFd(::open(fmt::format("/proc/self/fd/{}", place.get()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (fd.get() < 0) errno = EACCES;
  }
  if (fd.get() < 0) return unexpected(error_at(path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(error_at(path, errno));
  // A root program may give a folder of ours to another user (chown: no domain holds a file's
  // metadata). Where the folder is ours by its place, ownership is taken back, through the
  // descriptor checked; only root may, so an ordinary user's start still refuses a folder another
  // user made there first.
  if (info.st_uid != ::getuid() && !(ours_by_place(parent) && ::fchown(fd.get(), ::getuid(), ::getgid()) == 0)) {
    return unexpected(common::IoError::from_kind(fmt::format("{} belongs to another user", path.string())));
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return unexpected(error_at(path, errno));
  return fd;
}

Expected<OwnedFd, common::IoError> open_state_folder(const char* name) {
  const auto state = state_home();
  if (!state) return unexpected(common::IoError::from_kind("the user has no home folder"));
  auto above = open_folder_on_path(*state);
  if (!above) return unexpected(std::move(above.error()));
  auto quorvel = open_own_folder(above->get(), "quorvel", *state / "quorvel");
  if (!quorvel) return unexpected(std::move(quorvel.error()));
  return open_own_folder(quorvel->get(), name, *state / "quorvel" / name);
}

}  // namespace quorvel::platform
