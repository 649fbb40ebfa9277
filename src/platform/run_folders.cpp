#include "platform/run_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/parse_number.hpp"
#include "common/runtime.hpp"
#include "platform/folders.hpp"
#include "platform/no_follow.hpp"
#include "platform/process_job.hpp"
#include "platform/state_folder.hpp"

namespace quorvel::platform {

namespace {

namespace fs = std::filesystem;

void drop_mark(int runs, const std::string& mark, OwnedFd& fd);

// This process's mark in one folder of the runs: its owner name, the first characters of each of
// its run folders' names, and the mark (OWNER.lock), locked from before it had its name. Shared by
// every place opened on that folder, and through them by every run folder made under the name:
// when the last of them lets it go, the mark goes with it, so that a folder of the runs opened
// again leaves no mark behind, and no sweep removes a run folder whose run still lives.
struct Mark {
  Mark() = default;
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;
  ~Mark();

  // The folder of the runs it lies in (a descriptor of its own), to take it out of.
  OwnedFd folder;
  std::string owner;
  OwnedFd fd;
};

// The folder of the runs as this process opened and checked it, with this process's mark there.
struct RunsPlace {
  OwnedFd fd;
  fs::path path;
  // Which folder it is, to tell whether its path still leads to it.
  dev_t device = 0;
  ino_t inode = 0;
  std::shared_ptr<Mark> mark;
};

}  // namespace

namespace detail {

// One run folder, shared by its RunFolder and the list of folders still there.
struct MadeRunFolder {
  std::shared_ptr<const RunsPlace> place;
  std::string name;
  fs::path path;
  OwnedFd folder;
  // One removal at a time: quitting may meet the removal the run's end queued.
  std::mutex removing;
};

}  // namespace detail

namespace {

using detail::MadeRunFolder;

// A run folder's name: its owner's name, then its own, each 4 random letters and digits, new
// rather than secret (mkdirat refuses a taken one, linkat a taken owner's). Eight keep a run's
// TMPDIR at the home folder's length plus 35 characters by default
// (~/.local/state/quorvel/runs/NAME), short enough for the sockets programs make below it (a Unix
// socket's path holds at most 107 bytes).
constexpr std::string_view kNameCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kOwnerLength = 4;
constexpr std::size_t kNameLength = 8;

std::string random_name(std::size_t length) {
  unsigned char bytes[kNameLength];
  length = std::min(length, sizeof bytes);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t now = ::getrandom(bytes + got, length - got, 0);
    if (now > 0) {
      got += static_cast<std::size_t>(now);
    } else if (errno != EINTR) {
      // No kernel randomness: the name need not be secret, only new.
      static std::atomic<unsigned long long> counter{0};
      const unsigned long long seed =
          counter++ ^ static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
      for (std::size_t i = got; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed >> ((i % 8) * 8));
      break;
    }
  }
  std::string name;
  for (std::size_t i = 0; i < length; ++i) name += kNameCharacters[bytes[i] % kNameCharacters.size()];
  return name;
}

// A Quorvel marks itself live by a file of the folder of the runs, OWNER.lock, that it keeps
// locked (flock) from before the file has its name for as long as it holds the folder; each of
// its run folders' names starts with OWNER. The lock, not a pid, tells a live run from a left one,
// whichever process or pid namespace looks. Every program of the user may open and try to lock
// whatever it can read, in any domain and without any write right: so the mark is made as an
// unnamed file, locked, and only then linked under its name. Nobody can lock it first, take it
// instead of its owner, or make a start give up; a folder's own lock means nothing.
constexpr std::string_view kMarkSuffix = ".lock";

Expected<OwnedFd, int> place_mark(int runs, const std::string& mark);
void thaw(int fd);

// Whether `name`, at the place earlier versions used, is a run folder of a process that still
// runs: those versions named a run folder after its owner, `<pid>-<start time>-<random>` (a pid
// and a start time name one process of this boot).
bool named_after_live_owner(std::string_view name) {
  const std::size_t dash = name.find('-');
  const std::size_t dash2 = dash == std::string_view::npos ? dash : name.find('-', dash + 1);
  if (dash2 == std::string_view::npos) return false;
  const auto owner = common::parse_number<pid_t>(name.substr(0, dash));
  const auto started = common::parse_number<unsigned long long>(name.substr(dash + 1, dash2 - dash - 1));
  const std::string_view random = name.substr(dash2 + 1);
  if (!owner || *owner <= 0 || !started || random.size() < 6 || random.size() > 16 ||
      random.find_first_not_of(kNameCharacters) != std::string_view::npos) {
    return false;
  }
  return !process_gone(*owner) && process_start_time(*owner) == *started;
}

fs::path runs_folder_path() { return quorvel_state_path("runs"); }

// Only root may change a file's owner: a mark of ours a root program gave to another user
// (chown) is given back, through its descriptor. The mark lies in the folder of the runs, ours and
// closed to everyone else, so nobody but root made it. Elsewhere a no-op.
void own_mark(int fd, const struct stat& info) {
  if (info.st_uid != ::getuid()) (void)::fchown(fd, ::getuid(), ::getgid());
}

// Opens the folder of the runs afresh: the state folder made with its parents when missing, then
// quorvel and runs, each checked. When it is the folder `held` lies in (opened again after its
// path was closed for a moment), the place keeps that mark and owner name; else it gets its own.
Expected<std::shared_ptr<const RunsPlace>, common::IoError> open_runs_place(const RunsPlace* held) {
  auto runs = open_state_folder("runs");
  if (!runs) return unexpected(std::move(runs.error()));
  auto place = std::make_shared<RunsPlace>();
  place->path = runs_folder_path();
  struct stat info {};
  if (::fstat(runs->get(), &info) != 0) return unexpected(common::IoError::last());
  place->fd = std::move(*runs);
  place->device = info.st_dev;
  place->inode = info.st_ino;
  if (held != nullptr && held->device == place->device && held->inode == place->inode) {
    place->mark = held->mark;
    struct stat marked {};
    if (::fstat(place->mark->fd.get(), &marked) == 0) own_mark(place->mark->fd.get(), marked);
    return std::shared_ptr<const RunsPlace>(std::move(place));
  }
  auto mark = std::make_shared<Mark>();
  mark->folder = OwnedFd(::fcntl(place->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (mark->folder.get() < 0) return unexpected(common::IoError::last());
  // This process's mark under an owner name nobody has: a taken one, a frozen folder (thawed), or
  // (without unnamed files) a lock taken first, costs a try.
  for (int attempt = 0; attempt < 32 && mark->fd.get() < 0; ++attempt) {
    std::string owner = random_name(kOwnerLength);
    auto marked = place_mark(place->fd.get(), owner + std::string(kMarkSuffix));
    if (marked) {
      mark->owner = std::move(owner);
      mark->fd = std::move(*marked);
    } else if (marked.error() == EPERM) {
      thaw(place->fd.get());
    } else if (marked.error() != EEXIST && marked.error() != EAGAIN) {
      return unexpected(common::IoError::from_errno(marked.error()));
    }
  }
  if (mark->fd.get() < 0) {
    return unexpected(common::IoError::from_kind("something else was put in place of this program's mark each time"));
  }
  place->mark = std::move(mark);
  return std::shared_ptr<const RunsPlace>(std::move(place));
}

// Whether `path` (relative to the open folder `at`) leads to the file `device`/`inode` now, not
// through a link at its last name.
bool leads_to(int at, const char* path, dev_t device, ino_t inode) {
  struct stat info {};
  return ::fstatat(at, path, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == device && info.st_ino == inode;
}

// The folder of the runs this process holds, as long as its path (from the current environment)
// still leads to it: one stat. When the folder was moved, removed or replaced (a user's backup or
// cleanup of the state folder), it is opened again, or made, as the first time, so that a run's
// TMPDIR names a folder that is there. Never destroyed, since a run may start or end while the
// program exits.
Expected<std::shared_ptr<const RunsPlace>, common::IoError> runs_place() {
  struct Held {
    std::mutex mutex;
    std::shared_ptr<const RunsPlace> place;
  };
  static auto* held = new Held();
  std::lock_guard lock(held->mutex);
  struct stat info {};
  if (held->place && ::fstatat(AT_FDCWD, runs_folder_path().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      info.st_dev == held->place->device && info.st_ino == held->place->inode) {
    // A program may change the folder's mode (no domain holds a file's metadata), and in one we
    // may not write no run could start: its owner's rights are put back. A root program may give
    // it to another user: root takes it back (the folder checked when it was opened).
    if (info.st_uid != ::getuid()) (void)::fchown(held->place->fd.get(), ::getuid(), ::getgid());
    if ((info.st_mode & 07777) != 0700) ::fchmod(held->place->fd.get(), 0700);
    return held->place;
  }
  auto opened = open_runs_place(held->place.get());
  if (!opened) return unexpected(std::move(opened.error()));
  held->place = *opened;
  return held->place;
}

// The run folders made by this process and not removed yet: what remove_run_folders() removes
// when the program quits. Never destroyed, since that may run while the program exits.
struct LiveFolders {
  std::mutex mutex;
  std::set<std::shared_ptr<MadeRunFolder>> made;
};

LiveFolders& live_folders() {
  static auto* folders = new LiveFolders();
  return *folders;
}

// Lists the open folder `fd` from its start, through a description of its own: a copy made with
// dup would share its position with every other listing of the folder, in any thread.
DIR* list_folder(int fd) {
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return nullptr;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) ::close(listed);
  return dir;
}

// Gives the folder `name` in `parent` its owner's rights back when a program took them (chmod 000
// or 500 on a folder of its own). O_PATH needs no right on the folder itself, and its /proc link
// changes that very folder. Never follows a link. The O_PATH descriptor of the folder, -1 when
// `name` is not a folder.
OwnedFd give_rights_back(int parent, const char* name) {
  OwnedFd place(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (place.get() >= 0) give_owner_rights_back(place.get());
  return place;
}

// The immutable and append-only flags (chattr +i, +a) keep a file from being removed or moved, and
// a folder's entries too. Only a program with CAP_LINUX_IMMUTABLE (root) sets them; a Quorvel that
// runs as root clears them from what it removes, and from the folder of the runs, so that a run's
// root program can neither keep its folder from going nor stop later runs. Elsewhere a no-op.
constexpr int kFrozen = FS_IMMUTABLE_FL | FS_APPEND_FL;

void thaw(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kFrozen) != 0) {
    flags &= ~kFrozen;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
}

// The same for the entry `name` of `parent`, never through a link.
void thaw_entry(int parent, const char* name) {
  const OwnedFd fd(::openat(parent, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() >= 0) thaw(fd.get());
}

// Removes the entry `name` of `parent` (unlinkat with `flags`), the entry and then `parent`
// thawed when frozen; -1 with errno set (EISDIR for a folder without AT_REMOVEDIR) when it cannot.
int unlink_entry(int parent, const char* name, int flags = 0) {
  if (::unlinkat(parent, name, flags) == 0) return 0;
  if (errno != EPERM) return -1;
  thaw_entry(parent, name);
  if (::unlinkat(parent, name, flags) == 0) return 0;
  if (errno != EPERM) return -1;
  thaw(parent);
  return ::unlinkat(parent, name, flags);
}

// Opens `name` in `parent` as a folder to list and empty, its rights given back first (the folder
// whose rights were given back is the one opened). Never follows a link: -1 when `name` is not a
// folder. Only for a folder nobody holds any more: it changes the folder's mode.
int open_to_empty(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    const OwnedFd place = give_rights_back(parent, name);
    if (place.get() < 0) return -1;
    fd = ::open(fmt::format("/proc/self/fd/{}", place.get()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (info.st_mode & 0700) != 0700) ::fchmod(fd, 0700);
  thaw(fd);
  return fd;
}

// At most this many folders are open at once while a tree is removed; a folder deeper down is
// moved up to the top and emptied from there.
constexpr int kOpenFolderLimit = 32;

// One pass over the open folder `fd`, `depth` below `top`: removes what it can. True when
// something was removed or moved.
bool empty_pass(int fd, int top, int depth, unsigned& moved) {
  const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return false;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return false;
  }
  // The copy shares its position with earlier passes' copies.
  ::rewinddir(dir);
  bool progress = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (unlink_entry(fd, entry->d_name) == 0) {
      progress = true;
      continue;
    }
    if (errno != EISDIR) continue;
    if (depth + 1 >= kOpenFolderLimit) {
      // Moving a folder into another one rewrites its "..", which needs its write right: given
      // back before the move.
      give_rights_back(fd, entry->d_name);
      const std::string up = fmt::format(".quorvel-deep-{}", moved++);
      if (::renameat(fd, entry->d_name, top, up.c_str()) == 0) progress = true;
      continue;
    }
    const int child = open_to_empty(fd, entry->d_name);
    if (child < 0) continue;
    while (empty_pass(child, top, depth + 1, moved)) {
    }
    ::close(child);
    if (::unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0) progress = true;
  }
  ::closedir(dir);
  return progress;
}

// Empties the open folder `top`, however the run left its rights.
void empty_folder(int top) {
  struct stat info {};
  if (::fstat(top, &info) == 0 && (info.st_mode & 0700) != 0700) ::fchmod(top, 0700);
  thaw(top);
  unsigned moved = 0;
  // Each pass removes something or ends; the bound only guards against what cannot happen.
  for (int pass = 0; pass < 100000 && empty_pass(top, top, 0, moved); ++pass) {
  }
}

// Removes `name` in `parent` and everything below it, never following a link (a link, or any
// other file, in its place is removed itself).
void remove_tree(int parent, const char* name) {
  if (unlink_entry(parent, name) == 0) return;
  const int top = open_to_empty(parent, name);
  if (top >= 0) {
    empty_folder(top);
    ::close(top);
  }
  unlink_entry(parent, name, AT_REMOVEDIR);
}

// Whether `name` is made of `length` of the characters random_name() uses.
bool is_random_name(std::string_view name, std::size_t length) {
  return name.size() == length && name.find_first_not_of(kNameCharacters) == std::string_view::npos;
}

// Takes an exclusive lock on `fd`, without waiting. False only when another description holds a
// lock on the file: a file system without flock cannot mark anything, and is answered true (its
// sweeps keep every run, as they cannot take a mark either).
bool lock_first(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

// Gives the file `fd` (opened unnamed) the name `name` in `runs`. Through its /proc link, which
// needs no privilege; without /proc, AT_EMPTY_PATH (which needs CAP_DAC_READ_SEARCH).
int link_unnamed(int fd, int runs, const char* name) {
  if (::linkat(AT_FDCWD, fmt::format("/proc/self/fd/{}", fd).c_str(), runs, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return -1;
  return ::linkat(fd, "", runs, name, AT_EMPTY_PATH);
}

// Puts a locked mark at `mark` in the folder of the runs `runs`: an unnamed file, locked, then
// linked (see kMarkSuffix). Its descriptor, or the error: EEXIST when the name is taken. Where unnamed files are
// missing (O_TMPFILE: NFS, some FUSE file systems) the file is made under its name and locked at
// once; there a program that locks it in between spoils this try (EAGAIN), as nowhere else.
Expected<OwnedFd, int> place_mark(int runs, const std::string& mark) {
  OwnedFd fd(::openat(runs, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() >= 0) {
    if (!lock_first(fd.get())) return unexpected(EAGAIN);
    if (link_unnamed(fd.get(), runs, mark.c_str()) != 0) return unexpected(errno);
    return fd;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return unexpected(errno);
  fd = OwnedFd(::openat(runs, mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return unexpected(errno);
  if (!lock_first(fd.get())) {
    ::unlinkat(runs, mark.c_str(), 0);
    return unexpected(EAGAIN);
  }
  return fd;
}

// Takes the mark `mark` out of `runs` when the name still leads to the file `fd` holds, then lets
// its lock go: the run is then no longer there for any sweep.
void drop_mark(int runs, const std::string& mark, OwnedFd& fd) {
  struct stat held {};
  if (fd.get() >= 0 && ::fstat(fd.get(), &held) == 0 && leads_to(runs, mark.c_str(), held.st_dev, held.st_ino)) {
    unlink_entry(runs, mark.c_str());
  }
  fd.reset();
}

Mark::~Mark() { drop_mark(folder.get(), owner + std::string(kMarkSuffix), fd); }

// The name under which the folder `held` lies in the open folder `parent`, if it lies there.
std::optional<std::string> name_of(int parent, const struct stat& held) {
  DIR* dir = list_folder(parent);
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_ino != held.st_ino) continue;
    struct stat info {};
    if (::fstatat(parent, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == held.st_dev &&
        info.st_ino == held.st_ino) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Removes one run folder: empties the folder it made and granted (wherever it lies now), then
// takes it out of the folder of the runs, under its name or the one it was moved to there, and a
// link someone put at its name.
void remove_made(MadeRunFolder& made) {
  {
    std::lock_guard lock(made.removing);
    struct stat held {};
    if (made.folder.get() >= 0 && ::fstat(made.folder.get(), &held) == 0 && held.st_nlink > 0) {
      const int runs = made.place->fd.get();
      empty_folder(made.folder.get());
      const bool in_place = leads_to(runs, made.name.c_str(), held.st_dev, held.st_ino);
      struct stat at {};
      if (!in_place && ::fstatat(runs, made.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(at.st_mode)) {
        ::unlinkat(runs, made.name.c_str(), 0);
      }
      const auto name = in_place ? std::optional(made.name) : name_of(runs, held);
      if (name) unlink_entry(runs, name->c_str(), AT_REMOVEDIR);
    }
  }
  LiveFolders& live = live_folders();
  std::lock_guard lock(live.mutex);
  for (auto it = live.made.begin(); it != live.made.end(); ++it) {
    if (it->get() == &made) {
      live.made.erase(it);
      break;
    }
  }
}

// Whether the open folder `fd` holds nothing.
bool is_empty(int fd) {
  DIR* dir = list_folder(fd);
  if (dir == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// The entries of the open folder `parent`, each with whether it is a folder (not a link).
std::vector<std::pair<std::string, bool>> entries_of(int parent) {
  std::vector<std::pair<std::string, bool>> entries;
  DIR* dir = list_folder(parent);
  if (dir == nullptr) return entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat info {};
    const bool folder = ::fstatat(parent, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    entries.emplace_back(name, folder);
  }
  ::closedir(dir);
  return entries;
}

// The mark `mark` in `runs` when its owner is gone: locked by this sweep and still in place, so
// that no Quorvel can take its owner name until it is dropped. Where there is no mark (folders
// whose owner's mark is gone, or a file of another kind at the mark's name), this sweep puts its
// own, for the same reason. Nothing while an owner holds it, or when it cannot tell: its runs are
// kept as they are, their folders unopened.
//
// The mark is opened for writing: where flock is emulated with POSIX record locks (Linux's NFS
// client), an exclusive lock needs a descriptor open for writing.
OwnedFd take_left_mark(int runs, const std::string& mark) {
  OwnedFd fd(::openat(runs, mark.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // What lies at the mark's name, when it is not a mark: missing, a link, or a file of another kind.
  bool other = fd.get() < 0 && (errno == ENOENT || errno == ELOOP);
  if (fd.get() < 0 && errno == EACCES) {
    // A mark whose rights a program took (chmod 000): the mark is Quorvel's, not the run's, so its
    // owner's rights are given back to open it.
    const OwnedFd place(::openat(runs, mark.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (place.get() >= 0 && ::fstat(place.get(), &info) == 0) {
      const std::string link = fmt::format("/proc/self/fd/{}", place.get());
      other = !S_ISREG(info.st_mode);
      if (!other && ::chmod(link.c_str(), 0600) == 0)
        fd = OwnedFd(::open(link.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
  }
  struct stat info {};
  if (fd.get() >= 0 && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    fd.reset();
    other = true;
  }
  if (fd.get() >= 0) own_mark(fd.get(), info);
  if (other) {
    remove_tree(runs, mark.c_str());
    auto placed = place_mark(runs, mark);
    return placed ? std::move(*placed) : OwnedFd();
  }
  // Held, or cannot tell.
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return OwnedFd();
  // Another sweep may have dropped this very mark after it opened: only the one in place counts.
  if (!leads_to(runs, mark.c_str(), info.st_dev, info.st_ino)) return OwnedFd();
  return fd;
}

// Sweeps the open folder of the runs: the run folders of an owner whose mark nobody holds go,
// then the mark; what no run makes (a file, a link, a folder moved aside under another name) goes
// at once. An owner's mark alone decides, before any of its folders is opened: a live run's folder
// is left exactly as its programs keep it, its mode included.
void sweep_runs(int runs) {
  thaw(runs);
  std::map<std::string, std::vector<std::string>> owners;
  for (const auto& [name, folder] : entries_of(runs)) {
    if (folder && is_random_name(name, kNameLength)) {
      owners[name.substr(0, kOwnerLength)].push_back(name);
    } else if (name.ends_with(kMarkSuffix) &&
               is_random_name(std::string_view(name).substr(0, name.size() - kMarkSuffix.size()), kOwnerLength)) {
      owners[name.substr(0, kOwnerLength)];
    } else {
      remove_tree(runs, name.c_str());
    }
  }
  for (const auto& [owner, folders] : owners) {
    const std::string mark = owner + std::string(kMarkSuffix);
    OwnedFd held = take_left_mark(runs, mark);
    if (held.get() < 0) continue;
    for (const std::string& folder : folders) remove_tree(runs, folder.c_str());
    drop_mark(runs, mark, held);
  }
}

// The place earlier versions used, $TMPDIR/quorvel-UID (or /tmp/quorvel-UID), lies where any
// developer line may write, so what is left there may be any size: a start never waits on it. It
// moves the place aside at once, within its parent, to quorvel-UID.gone-XXXXXXXX (one rename, only
// when it is a folder of ours and not a link), and the blocking pool empties every folder of ours
// by such a name there: one a quitting Quorvel left half emptied is finished by a later start. A
// folder being emptied is held locked (flock, without waiting), so that two Quorvels starting
// together leave it to the one that holds it; a lock some other program holds only leaves that
// folder to a later start. Those versions named a run folder after its owner,
// `<pid>-<start time>-<random>`: a live owner's folder is put back at the place it was moved from.
constexpr std::string_view kAsideMiddle = ".gone-";

// quorvel-UID, the place's name.
std::string old_place_name() { return fmt::format("quorvel-{}", ::getuid()); }

// Whether `name` is one the place is moved aside to: quorvel-UID.gone-XXXXXXXX.
bool is_moved_aside(std::string_view name) {
  const std::string place = old_place_name();
  if (!name.starts_with(place) || !name.substr(place.size()).starts_with(kAsideMiddle)) return false;
  return is_random_name(name.substr(place.size() + kAsideMiddle.size()), kNameLength);
}

// Opens `name` in `parent` as a folder of ours, not through a link, with `flags` (O_PATH to only
// check it, which needs no right on it).
OwnedFd open_ours(int parent, const char* name, int flags) {
  OwnedFd fd(::openat(parent, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (fd.get() >= 0 && (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())) {
    fd.reset();
  }
  return fd;
}

// Puts the run folders of live owners in the moved-aside folder `aside` back at the place
// `parent`/quorvel-UID, made again when missing: only into a folder of ours, never through a link,
// and never over something there. What cannot go back stays, and the folder with it.
void put_live_back(int parent, int aside) {
  OwnedFd place;
  for (const auto& [name, folder] : entries_of(aside)) {
    if (!folder || !named_after_live_owner(name)) continue;
    if (place.get() < 0) {
      ::mkdirat(parent, old_place_name().c_str(), 0700);
      place = open_ours(parent, old_place_name().c_str(), O_PATH);
      if (place.get() < 0) return;
    }
    ::renameat2(aside, name.c_str(), place.get(), name.c_str(), RENAME_NOREPLACE);
  }
}

// Removes every entry of the open folder `folder` that is not a live owner's run folder by its name.
// A run folder is always a folder: a link or file at a live owner's name was put there by someone
// else (a program racing the folder's making) and goes too.
void sweep_by_owner_names(int folder) {
  for (const auto& [name, is_folder] : entries_of(folder)) {
    if (is_folder && named_after_live_owner(name)) continue;
    remove_tree(folder, name.c_str());
  }
}

// Empties and removes the folder `name` of `parent` (the place, or a name it was moved aside to)
// when it is ours and no other Quorvel empties it; a live owner's run folder stays in it, or goes
// back to the place from a folder moved aside.
void clear_old_folder(int parent, const std::string& name, bool moved_aside) {
  const OwnedFd held = open_ours(parent, name.c_str(), O_PATH);
  if (held.get() < 0) return;
  // Its owner's rights given back, when a program took them; then opened to be listed.
  const OwnedFd folder(open_to_empty(parent, name.c_str()));
  struct stat opened {};
  struct stat checked {};
  if (folder.get() < 0 || ::fstat(folder.get(), &opened) != 0 || ::fstat(held.get(), &checked) != 0 ||
      opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) {
    return;
  }
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (moved_aside) put_live_back(parent, folder.get());
  sweep_by_owner_names(folder.get());
  if (leads_to(parent, name.c_str(), opened.st_dev, opened.st_ino)) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// What the blocking pool does for the place in `parent`: every folder moved aside goes, and the
// place itself where it could not be moved (a file system without RENAME_NOREPLACE, a folder a
// root program froze). Listing `parent` (a /tmp anyone may fill) is the pool's time, never the
// start's.
void clear_old_place(int parent, bool in_place) {
  std::vector<std::string> aside;
  if (DIR* dir = list_folder(parent)) {
    while (const dirent* entry = ::readdir(dir)) {
      if (is_moved_aside(entry->d_name)) aside.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : aside) clear_old_folder(parent, name, true);
  if (in_place) clear_old_folder(parent, old_place_name(), false);
}

// What earlier versions left at their place, $TMPDIR/quorvel-UID (or /tmp/quorvel-UID): moved
// aside here, at once, when it is a folder of ours and not a link (another user's is not ours to
// empty), and emptied on the blocking pool with whatever earlier starts moved aside.
void sweep_old_place() {
  const char* given = std::getenv("TMPDIR");
  const fs::path base = given != nullptr && given[0] == '/' ? given : "/tmp";
  auto parent = std::make_shared<OwnedFd>(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent->get() < 0) return;
  const std::string name = old_place_name();
  bool in_place = false;
  if (open_ours(parent->get(), name.c_str(), O_PATH).get() >= 0) {
    // Between the check and the rename only a program of ours could swap it: what is moved is
    // checked again before it is emptied.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::string aside = name + std::string(kAsideMiddle) + random_name(kNameLength);
      if (::renameat2(parent->get(), name.c_str(), parent->get(), aside.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno == EEXIST) continue;
      // Where it cannot be moved (no RENAME_NOREPLACE here, or frozen by a root program), the pool
      // empties it where it is.
      in_place = true;
      break;
    }
  }
  auto clear = [parent, in_place] { clear_old_place(parent->get(), in_place); };
  if (!common::BlockingPool::shared().submit(clear)) clear();
}

// Where the private runtime folder allows (private_runtime_dir(): below /run, this user's, closed to
// everyone else, which no domain may change), a run's TMPDIR is given through a link there to the
// folder of the runs, $XDG_RUNTIME_DIR/quorvel-runs-XXXXXXXX: /run/user/UID plus 30 characters
// whatever the home folder's length, which leaves the sockets programs make below it room (Python's
// forkserver and multiprocessing manager put theirs 32 characters below TMPDIR, and a socket's path
// holds at most 107 bytes). The files stay where the folder of the runs is. The link's name comes
// from a hash of that folder's path, so that two Quorvels with different state folders each keep
// their own link and never replace the other's.
constexpr std::string_view kRunsLinkPrefix = "quorvel-runs-";

// 8 of random_name()'s characters from the path `runs` (FNV-1a): the same path, the same name.
std::string runs_link_name(const fs::path& runs) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : runs.native()) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  std::string name(kRunsLinkPrefix);
  for (std::size_t i = 0; i < kNameLength; ++i) {
    name += kNameCharacters[hash % kNameCharacters.size()];
    hash /= kNameCharacters.size();
  }
  return name;
}

// Whether the entry `name` of `parent` is a link whose target is `target`.
bool link_leads_to(int parent, const char* name, const fs::path& target) {
  std::string read(target.native().size() + 1, '\0');
  const ssize_t got = ::readlinkat(parent, name, read.data(), read.size());
  return got >= 0 && static_cast<std::size_t>(got) == target.native().size() &&
         read.compare(0, static_cast<std::size_t>(got), target.native()) == 0;
}

// The short path to the folder of the runs `runs`: the link to it in the private runtime folder,
// made, or replaced when it leads elsewhere, without following a link. None where there is no
// private runtime folder, or its name is taken by something that is not a link of ours (never
// removed nor replaced): the runs then get their folders' own path.
std::optional<fs::path> runs_link(const fs::path& runs) {
  const auto runtime = private_runtime_dir();
  if (!runtime) return std::nullopt;
  const OwnedFd at(::open(runtime->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (at.get() < 0) return std::nullopt;
  const std::string name = runs_link_name(runs);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (link_leads_to(at.get(), name.c_str(), runs)) return *runtime / name;
    struct stat info {};
    if (::fstatat(at.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // Missing: made under its name, which fails if something took it meanwhile.
      if (errno != ENOENT) return std::nullopt;
      if (::symlinkat(runs.c_str(), at.get(), name.c_str()) == 0 || errno == EEXIST) continue;
      return std::nullopt;
    }
    if (!S_ISLNK(info.st_mode) || info.st_uid != ::getuid()) return std::nullopt;
    // A link of ours that leads elsewhere (the folder of the runs opened at another path): replaced
    // at once, a new link under a name of its own renamed over it, so that the name never lacks one.
    const std::string made = fmt::format("{}.new-{}", name, random_name(kNameLength));
    if (::symlinkat(runs.c_str(), at.get(), made.c_str()) != 0) return std::nullopt;
    if (::renameat(at.get(), made.c_str(), at.get(), name.c_str()) != 0) {
      ::unlinkat(at.get(), made.c_str(), 0);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A run folder's make can be spoilt only by whoever may rename in the folder of the runs (a
// program of a run whose workspace holds the home folder) and wins the moment between making and
// opening it: it is made again under another name, at most this many times (a racer that wins
// each time only stops the start). A name taken already costs a try too.
constexpr int kMakeAttempts = 32;

// Opens the folder just made as `name` in the folder of the runs `runs` (at `path`) and checks it:
// a folder of ours, empty, and still the one `path` leads to (neither moved aside nor removed,
// nor the folder of the runs moved). -1 when it is not, a link put at its name removed; anything
// else is left to a later sweep. Nothing another program can do without a right to change the
// folder of the runs (open it, lock it, watch it) makes it give up.
OwnedFd claim_new_folder(int runs, const std::string& name, const fs::path& path) {
  OwnedFd folder(::openat(runs, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (folder.get() >= 0 && ::fstat(folder.get(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
      info.st_nlink > 0 && leads_to(AT_FDCWD, path.c_str(), info.st_dev, info.st_ino) && is_empty(folder.get())) {
    return folder;
  }
  struct stat at {};
  if (::fstatat(runs, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(at.st_mode)) {
    ::unlinkat(runs, name.c_str(), 0);
  }
  return OwnedFd();
}

}  // namespace

Expected<std::unique_ptr<RunFolder>, common::IoError> RunFolder::make() {
  const auto failed = [](const fs::path& where, const std::string& why) {
    return unexpected(common::IoError::from_kind(
        fmt::format("cannot make the run's temporary folder in {}: {}", where.string(), why)));
  };
  fs::path where = runs_folder_path();
  std::string why = "something else was put in its place each time";
  // What a next try may not meet: a taken name, the folder of the runs removed since the check or
  // its mode taken meanwhile (put back at the next try), or the folder frozen (thawed here).
  const auto passing = [&why](int error, int runs) {
    if (error == EACCES || error == EPERM) why = common::IoError::from_errno(error).text();
    if (error == EPERM) thaw(runs);
    return error == EEXIST || error == ENOENT || error == EACCES || error == EPERM;
  };
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    // Checked at every try: a folder of the runs moved or removed meanwhile is opened again.
    auto place = runs_place();
    if (!place) return failed(runs_folder_path(), place.error().text());
    where = (*place)->path;
    // The path the run is given: through the short link when there is one. It is what the claim
    // checks, so that a link that leads elsewhere is caught as a folder moved would be.
    const fs::path given = runs_link(where).value_or(where);
    const int runs = (*place)->fd.get();
    // Under this process's owner name: its mark, held already, keeps the run from every sweep.
    std::string name = (*place)->mark->owner + random_name(kNameLength - kOwnerLength);
    if (::mkdirat(runs, name.c_str(), 0700) != 0) {
      const int error = errno;
      if (passing(error, runs)) continue;
      return failed(where, common::IoError::from_errno(error).text());
    }
    OwnedFd folder = claim_new_folder(runs, name, given / name);
    if (folder.get() < 0) continue;
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0 || ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0)) {
      const common::IoError error = common::IoError::last();
      ::unlinkat(runs, name.c_str(), AT_REMOVEDIR);
      return failed(where, error.text());
    }
    auto made = std::make_shared<MadeRunFolder>();
    made->place = *place;
    made->path = given / name;
    made->name = std::move(name);
    made->folder = std::move(folder);
    {
      LiveFolders& live = live_folders();
      std::lock_guard lock(live.mutex);
      live.made.insert(made);
    }
    return std::unique_ptr<RunFolder>(new RunFolder(std::move(made)));
  }
  return failed(where, why);
}

RunFolder::RunFolder(std::shared_ptr<detail::MadeRunFolder> made) : made_(std::move(made)) {}

RunFolder::~RunFolder() {
  // Until it is gone the folder stays noted, so that quitting meanwhile still removes it.
  auto remove = [made = made_] { remove_made(*made); };
  auto submitted = common::BlockingPool::shared().submit(remove);
  if (!submitted) remove();
}

int RunFolder::fd() const noexcept { return made_->folder.get(); }

const fs::path& RunFolder::path() const noexcept { return made_->path; }

fs::path runs_folder() {
  auto place = runs_place();
  return place ? (*place)->path : runs_folder_path();
}

void remove_run_folders() noexcept {
  std::vector<std::shared_ptr<MadeRunFolder>> left;
  {
    LiveFolders& live = live_folders();
    std::lock_guard lock(live.mutex);
    left.assign(live.made.begin(), live.made.end());
  }
  for (const auto& made : left) remove_made(*made);
}

void sweep_left_run_folders() noexcept {
  if (auto place = runs_place()) sweep_runs((*place)->fd.get());
  sweep_old_place();
}

}  // namespace quorvel::platform
