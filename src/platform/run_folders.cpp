#include "platform/run_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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

namespace quorvel::platform {

namespace {

namespace fs = std::filesystem;

// The folder of the runs as this process opened and checked it.
struct RunsPlace {
  OwnedFd fd;
  fs::path path;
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

// The random part of a run folder's name: letters and digits (mkdtemp's six in earlier versions).
constexpr std::string_view kNameCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kRandomLength = 12;

// This process as the owner its run folders are named after: pid and start time, which together
// name one process of this boot (start times count from the boot; a folder of an earlier boot
// whose pid and start time a live process has by chance is only kept, never a live run's folder
// removed).
const std::string& owner_prefix() {
  static const std::string prefix = fmt::format("{}-{}-", ::getpid(), process_start_time(::getpid()).value_or(0));
  return prefix;
}

std::string random_part() {
  unsigned char bytes[kRandomLength];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t now = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (now > 0) {
      got += static_cast<std::size_t>(now);
    } else if (errno != EINTR) {
      // No kernel randomness: the name need not be secret, only new (mkdirat refuses a taken one).
      static std::atomic<unsigned long long> counter{0};
      const unsigned long long seed = counter++ ^ static_cast<unsigned long long>(
                                                      std::chrono::steady_clock::now().time_since_epoch().count());
      for (std::size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> ((i % 8) * 8));
      break;
    }
  }
  std::string part;
  for (const unsigned char byte : bytes) part += kNameCharacters[byte % kNameCharacters.size()];
  return part;
}

// Whether `name` is a run folder of a process that still runs: `<pid>-<start time>-<random>`
// exactly, its pid alive with that start time.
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

// $XDG_STATE_HOME when absolute, else ~/.local/state.
std::optional<fs::path> state_home() {
  const char* given = std::getenv("XDG_STATE_HOME");
  if (given != nullptr && given[0] == '/') return fs::path(given);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "state";
}

fs::path runs_folder_path() {
  const auto state = state_home();
  return (state ? *state : fs::path("/nonexistent")) / "quorvel" / "runs";
}

// Opens `name` in `parent` (making it when missing) as a folder of ours: not a link, this user's,
// which nobody else may enter (a mode this user widened is narrowed again).
Expected<OwnedFd, common::IoError> open_own_folder(int parent, const char* name, const fs::path& path) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return unexpected(common::IoError::last());
  OwnedFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(common::IoError::last());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(common::IoError::last());
  if (info.st_uid != ::getuid()) {
    return unexpected(common::IoError::from_kind(fmt::format("{} belongs to another user", path.string())));
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return unexpected(common::IoError::last());
  return fd;
}

// Opens the folder of the runs afresh: the state folder made with its parents when missing, then
// quorvel and runs, each checked.
Expected<std::shared_ptr<const RunsPlace>, common::IoError> open_runs_place() {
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
  auto place = std::make_shared<RunsPlace>();
  place->path = *state / "quorvel" / "runs";
  auto runs = open_own_folder(quorvel->get(), "runs", place->path);
  if (!runs) return unexpected(std::move(runs.error()));
  place->fd = std::move(*runs);
  return std::shared_ptr<const RunsPlace>(std::move(place));
}

// The folder of the runs this process holds; opened the first time, and again when `renew`.
// Never destroyed, since a run may start or end while the program exits.
Expected<std::shared_ptr<const RunsPlace>, common::IoError> runs_place(bool renew) {
  struct Held {
    std::mutex mutex;
    std::shared_ptr<const RunsPlace> place;
  };
  static auto* held = new Held();
  std::lock_guard lock(held->mutex);
  if (held->place && !renew) return held->place;
  auto opened = open_runs_place();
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
  if (place.get() < 0) return place;
  struct stat info {};
  if (::fstat(place.get(), &info) != 0 || (info.st_mode & 0700) == 0700) return place;
  const std::string link = fmt::format("/proc/self/fd/{}", place.get());
  ::chmod(link.c_str(), (info.st_mode & 07777) | 0700);
  return place;
}

// Opens `name` in `parent` as a folder to list and empty, its rights given back first (the folder
// whose rights were given back is the one opened). Never follows a link: -1 when `name` is not a
// folder.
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
    if (::unlinkat(fd, entry->d_name, 0) == 0) {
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
  unsigned moved = 0;
  // Each pass removes something or ends; the bound only guards against what cannot happen.
  for (int pass = 0; pass < 100000 && empty_pass(top, top, 0, moved); ++pass) {
  }
}

// Removes `name` in `parent` and everything below it, never following a link (a link, or any
// other file, in its place is removed itself).
void remove_tree(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0) return;
  const int top = open_to_empty(parent, name);
  if (top >= 0) {
    empty_folder(top);
    ::close(top);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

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
      struct stat at {};
      const bool in_place = ::fstatat(runs, made.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
                            at.st_dev == held.st_dev && at.st_ino == held.st_ino;
      if (!in_place && S_ISLNK(at.st_mode)) ::unlinkat(runs, made.name.c_str(), 0);
      const auto name = in_place ? std::optional(made.name) : name_of(runs, held);
      if (name) ::unlinkat(runs, name->c_str(), AT_REMOVEDIR);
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

// Removes every entry of the open folder `parent` that is not a live owner's run folder. A run
// folder is always a folder: a link or file at a live owner's name was put there by someone else
// (a program racing the folder's making) and goes too.
void sweep_folder(int parent) {
  std::vector<std::string> gone;
  {
    DIR* dir = list_folder(parent);
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      struct stat info {};
      const bool folder = ::fstatat(parent, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      if (folder && named_after_live_owner(name)) continue;
      gone.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const auto& name : gone) remove_tree(parent, name.c_str());
}

// What earlier versions left at their place, $TMPDIR/quorvel-UID (or /tmp/quorvel-UID): the
// gone owners' folders, then the folder itself when that emptied it. Only a folder of ours,
// never a link: another user's is not ours to empty.
void sweep_old_place() {
  const char* given = std::getenv("TMPDIR");
  const fs::path base = given != nullptr && given[0] == '/' ? given : "/tmp";
  const std::string name = fmt::format("quorvel-{}", ::getuid());
  OwnedFd parent(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return;
  OwnedFd old(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (old.get() < 0) return;
  struct stat info {};
  if (::fstat(old.get(), &info) != 0 || info.st_uid != ::getuid()) return;
  sweep_folder(old.get());
  ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

// A run folder's make can be spoilt by whoever may rename in the folder of the runs (a program of
// a run whose workspace holds the home folder) and wins the moment between making and opening
// it: it is made again under another name, at most this many times (a racer that wins each time
// only stops the start).
constexpr int kMakeAttempts = 32;

}  // namespace

Expected<std::unique_ptr<RunFolder>, common::IoError> RunFolder::make() {
  const auto failed = [](const fs::path& where, const std::string& why) {
    return unexpected(common::IoError::from_kind(
        fmt::format("cannot make the run's temporary folder in {}: {}", where.string(), why)));
  };
  bool renewed = false;
  auto place = runs_place(false);
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    if (!place) return failed(runs_folder_path(), place.error().text());
    const int runs = (*place)->fd.get();
    std::string name = owner_prefix() + random_part();
    if (::mkdirat(runs, name.c_str(), 0700) != 0) {
      const int error = errno;
      if (error == EEXIST) continue;
      // The folder of the runs was removed under us: opened (and made) again, once.
      if (error == ENOENT && !renewed) {
        renewed = true;
        place = runs_place(true);
        continue;
      }
      return failed((*place)->path, common::IoError::from_errno(error).text());
    }
    OwnedFd folder(::openat(runs, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid() || !is_empty(folder.get())) {
      // Something was put in its place: a link goes, anything else is left to the next sweep.
      struct stat at {};
      if (::fstatat(runs, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(at.st_mode)) {
        ::unlinkat(runs, name.c_str(), 0);
      }
      continue;
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
      return failed((*place)->path, common::IoError::last().text());
    }
    auto made = std::make_shared<MadeRunFolder>();
    made->place = *place;
    made->path = (*place)->path / name;
    made->name = std::move(name);
    made->folder = std::move(folder);
    {
      LiveFolders& live = live_folders();
      std::lock_guard lock(live.mutex);
      live.made.insert(made);
    }
    return std::unique_ptr<RunFolder>(new RunFolder(std::move(made)));
  }
  return failed(place ? (*place)->path : runs_folder_path(), "something else was put in its place each time");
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
  auto place = runs_place(false);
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
  if (auto place = runs_place(false)) sweep_folder((*place)->fd.get());
  sweep_old_place();
}

}  // namespace quorvel::platform
