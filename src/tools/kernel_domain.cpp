#include "tools/kernel_domain.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "platform/find_in_path.hpp"
#include "tools/git_config_files.hpp"
#include "tools/gpg_wrapper.hpp"
#include "tools/process/child_env.hpp"

namespace quorvel::tools {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_domains_enabled{true};

using platform::HeldPlace;
using platform::WalkFailure;
using platform::WalkRules;

bool within(const fs::path& inner, const fs::path& outer) { return platform::path_within(inner, outer); }

fs::path home_of(const platform::Environment& environment) {
  auto home = environment.get("HOME");
  if (home && !home->empty() && home->front() == '/') return fs::path(std::string(*home)).lexically_normal();
  return {};
}

// $NAME when absolute, else the home folder's `fallback`.
fs::path xdg_folder(const platform::Environment& environment, std::string_view name, const fs::path& home,
                    std::string_view fallback) {
  auto given = environment.get(name);
  if (given && !given->empty() && given->front() == '/') return fs::path(std::string(*given)).lexically_normal();
  if (home.empty()) return {};
  return home / fallback;
}

// Says once per path (not per start) why a grant was left out: a link on its way lies in a place
// a domain may change (a program of an earlier run may have put it there), or it reaches a
// credential folder.
void note_left_out(const fs::path& grant, std::string_view why) {
  static std::mutex mutex;
  static std::set<std::string> noted;
  {
    std::lock_guard lock(mutex);
    if (noted.size() >= 256 || !noted.insert(grant.native()).second) return;
  }
  common::log::warn("Quorvel", fmt::format("kernel domain: {} gets no rule: {}", grant.string(), why));
}

std::string link_in_changeable(const fs::path& link) {
  return fmt::format("the link {} lies in a folder a contained program may change", link.string());
}

// Holds `path` for a grant under `rules`; nothing when it is missing or reached only through a
// link the rules do not follow (said once).
std::optional<HeldPlace> hold_grant(const fs::path& path, const WalkRules& rules) {
  auto held = platform::hold_path(path, rules);
  if (held) return std::move(*held);
  if (held.error().kind == WalkFailure::Kind::Refused) note_left_out(path, link_in_changeable(held.error().at));
  return std::nullopt;
}

// The real path `path` leads to under `rules`, or `path` itself when it leads nowhere (a folder
// that does not exist is left out of the domain, and no real path leads into it).
fs::path real_path(const fs::path& path, const WalkRules& rules) {
  auto held = platform::hold_path(path, rules);
  return held ? held->path() : path;
}

// Fixed places held once per process: the system folders, the devices and the shared temporary
// folders do not move while the program runs (only root may move them).
std::vector<HeldPlace> hold_fixed(const std::vector<std::string_view>& paths) {
  return platform::hold_paths(std::vector<fs::path>(paths.begin(), paths.end()));
}

const std::vector<HeldPlace>& held_system_folders() {
  static const std::vector<HeldPlace> folders = [] {
    std::vector<std::string_view> paths;
    for (const NamedFolder& folder : system_folders()) paths.push_back(folder.path);
    return hold_fixed(paths);
  }();
  return folders;
}

const std::vector<HeldPlace>& held_devices(bool opened_to_write) {
  auto hold = [](bool to_write) {
    std::vector<std::string_view> paths;
    for (const NamedDevice& device : device_files()) {
      if (device.opened_to_write == to_write) paths.push_back(device.path);
    }
    return hold_fixed(paths);
  };
  static const std::vector<HeldPlace> writable = hold(true);
  static const std::vector<HeldPlace> readable = hold(false);
  return opened_to_write ? writable : readable;
}

// The terminals a program opens again (a shell's job control, a pager).
const std::vector<HeldPlace>& held_terminal_folder() {
  static const std::vector<HeldPlace> folder = hold_fixed({"/dev/pts"});
  return folder;
}

// Test suites write there by name; Python's multiprocessing makes its locks in /dev/shm.
const std::vector<HeldPlace>& held_shared_places() {
  static const std::vector<HeldPlace> places = hold_fixed({"/tmp", "/var/tmp", "/dev/shm"});
  return places;
}

// The home folder as given and resolved (/home -> /var/home on image-based systems), and the
// credential folders resolved (a dotfiles manager may link ~/.config elsewhere).
struct Home {
  fs::path given;
  fs::path real;
  std::vector<fs::path> credentials;
};

Home home_places(const fs::path& given, const WalkRules& rules) {
  Home home;
  home.given = given;
  if (home.given.empty()) return home;
  home.real = real_path(home.given, rules);
  for (const NamedFolder& folder : credential_folders()) {
    home.credentials.push_back(real_path(home.real / folder.path, rules));
  }
  return home;
}

// Whether running programs from `folder` (resolved) would run the home folder's or a credential
// folder's programs or make their files readable, or changing it would change them: it is, holds
// or lies in a credential folder, or holds the home folder.
bool touches_credentials(const fs::path& folder, const Home& home) {
  if (home.given.empty()) return false;
  if (within(home.given, folder) || within(home.real, folder)) return true;
  return std::any_of(home.credentials.begin(), home.credentials.end(), [&](const fs::path& credentials) {
    return within(folder, credentials) || within(credentials, folder);
  });
}

// Whether `folder` (resolved) lies in a root or holds one: a PATH folder or tool home there would
// run the workspace's programs.
bool meets_a_root(const fs::path& folder, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& root) { return within(folder, root) || within(root, folder); });
}

// The places a domain may change, as real paths: the roots, the shared temporary folders, the XDG
// cache and the user caches. A link held in one of them may have been put there by a program of
// an earlier run, so no walk follows it.
struct Changeable {
  std::vector<fs::path> places;

  bool holds(const fs::path& folder) const {
    return std::any_of(places.begin(), places.end(), [&](const fs::path& place) { return within(folder, place); });
  }
  WalkRules rules() const {
    WalkRules walk;
    walk.may_follow_in = [this](const fs::path& folder) { return !holds(folder); };
    return walk;
  }
};

// The absolute folders of a PATH value, as written: an empty or relative entry would depend on
// the working folder.
std::vector<std::string_view> absolute_folders(std::string_view path) {
  std::vector<std::string_view> folders;
  while (true) {
    const std::size_t colon = path.find(':');
    const std::string_view folder = path.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') folders.push_back(folder);
    if (colon == std::string_view::npos) return folders;
    path.remove_prefix(colon + 1);
  }
}

// What a PATH folder is and when its entries last changed: a program put in or taken out changes
// its modification time, a folder made, removed or replaced (a link turned elsewhere too) its
// identity. All zero for a folder that is missing.
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FolderStamp&) const = default;
};

FolderStamp stamp_of(std::string_view folder) {
  struct stat info {};
  if (::stat(std::string(folder).c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// The coarsest step of a file system's times we expect a PATH folder on (FAT's two seconds; ext4
// with small inodes and HFS+ keep whole seconds).
constexpr std::int64_t kCoarsestFileTimeSeconds = 2;

// Whether the answer found with `stamp` holds until the stamp changes. `looked` is the coarse
// clock (the one the kernel gives file times) read before the stat. A program put in after the
// stat but within the same step of the folder's time leaves the time as the stat read it; a time
// older than the look by more than the coarsest step is never given again, so the stamp settles
// (git's index tells a racily clean entry the same way). A missing folder's zero stamp settles:
// made later, the folder has an identity.
bool settled(const FolderStamp& stamp, const timespec& looked) {
  return std::pair(stamp.seconds + kCoarsestFileTimeSeconds, stamp.nanoseconds) <
         std::pair(static_cast<std::int64_t>(looked.tv_sec), static_cast<std::int64_t>(looked.tv_nsec));
}

// Whether one of `folders` holds an entry named `name`, of any kind: a file that may not run yet,
// a link that leads nowhere yet, a folder.
bool named_in_a_folder(std::string_view name, const std::vector<std::string_view>& folders) {
  for (const std::string_view folder : folders) {
    std::string entry(folder);
    if (entry.back() != '/') entry.push_back('/');
    entry.append(name);
    struct stat info {};
    if (::lstat(entry.c_str(), &info) == 0) return true;
  }
  return false;
}

// Whether each user cache's program is on PATH (a file that may run, in an absolute folder of
// `path`). The answer is kept per PATH value with a stamp of each of its folders, a stat each, and
// looked up again when one of them changed: a tool installed after the first run gets its cache
// at the next. Two kinds of install change no stamp, and each is looked for on its own:
//  - a file made runnable where it lay (chmod +x), or the target of a link in a PATH folder made
//    elsewhere: a program found absent while a PATH folder holds an entry of its name is looked up
//    again at every run, that name alone (most runs have none);
//  - a program put in within the step of the folder's time in which it was stamped (a kernel with
//    coarse times, Debian 12's 6.1, gives a whole timer tick one time): the answer is kept only
//    while every stamp is settled, and looked up again otherwise.
std::vector<bool> cache_programs_on_path(std::string_view path) {
  struct Known {
    std::vector<FolderStamp> stamps;
    bool settled = false;
    std::vector<bool> present;
    // Absent, while an entry of the program's name lies in a PATH folder.
    std::vector<bool> named;
  };
  static std::mutex mutex;
  static std::map<std::string, Known, std::less<>> known;
  const std::vector<UserCache>& caches = user_caches();
  const std::vector<std::string_view> folders = absolute_folders(path);
  timespec looked{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &looked);
  std::vector<FolderStamp> stamps;
  for (const std::string_view folder : folders) stamps.push_back(stamp_of(folder));
  std::vector<bool> present;
  std::vector<bool> named;
  bool kept = false;
  {
    std::lock_guard lock(mutex);
    if (auto found = known.find(path);
        found != known.end() && found->second.settled && found->second.stamps == stamps) {
      present = found->second.present;
      named = found->second.named;
      kept = true;
    }
  }
  if (kept) {
    bool found_one = false;
    for (std::size_t i = 0; i < caches.size(); ++i) {
      if (named[i] && platform::find_in_path(caches[i].program, path)) {
        present[i] = true;
        named[i] = false;
        found_one = true;
      }
    }
    if (found_one) {
      std::lock_guard lock(mutex);
      if (auto found = known.find(path); found != known.end() && found->second.stamps == stamps) {
        found->second.present = present;
        found->second.named = named;
      }
    }
    return present;
  }
  for (const UserCache& cache : caches) {
    const bool found = !cache.program.empty() && platform::find_in_path(cache.program, path).has_value();
    present.push_back(found);
    named.push_back(!found && !cache.program.empty() && named_in_a_folder(cache.program, folders));
  }
  const bool all_settled =
      std::all_of(stamps.begin(), stamps.end(), [&](const FolderStamp& stamp) { return settled(stamp, looked); });
  std::lock_guard lock(mutex);
  if (known.size() >= 16 && !known.contains(path)) known.clear();
  known.insert_or_assign(std::string(path), Known{std::move(stamps), all_settled, present, std::move(named)});
  return present;
}

// The XDG cache and the user caches, held (and made where `make` allows), and every place a
// domain may change. A cache reached through a link in another changeable place, or that is,
// holds or lies in a credential folder, gets no rule.
struct Caches {
  std::vector<HeldPlace> held;
  Changeable changeable;
  Home home;
};

Caches draw_caches(const HeldRoots& roots, const platform::Environment& environment, bool make) {
  Caches caches;
  for (const HeldPlace& root : roots) caches.changeable.places.push_back(root.path());
  for (const HeldPlace& shared : held_shared_places()) caches.changeable.places.push_back(shared.path());
  const fs::path home = home_of(environment);
  struct Drawn {
    fs::path given;
    HeldPlace place;
    std::vector<fs::path> followed_in;
  };
  std::vector<Drawn> drawn;
  auto draw = [&](const fs::path& given, bool make_missing) {
    WalkRules rules = caches.changeable.rules();
    rules.make_missing = make_missing;
    std::vector<fs::path> followed;
    rules.followed_in = &followed;
    if (auto held = hold_grant(given, rules); held && held->is_folder()) {
      drawn.push_back({given, std::move(*held), std::move(followed)});
    }
  };
  // The XDG cache is every program's: made whenever it is missing.
  if (const fs::path cache = xdg_folder(environment, "XDG_CACHE_HOME", home, ".cache"); !cache.empty()) {
    draw(cache, make);
  }
  if (!home.empty()) {
    // Which tools are on PATH matters only where caches are made: the read domains ask nothing.
    const std::vector<bool> present =
        make ? cache_programs_on_path(environment.get("PATH").value_or("")) : std::vector<bool>(user_caches().size());
    for (std::size_t i = 0; i < user_caches().size(); ++i) draw(home / user_caches()[i].path, present[i]);
  }
  // The walks above met the roots and the shared folders as changeable; the caches are too (a
  // cache left out below is still changeable where it lies), so a cache reached through a link
  // in another cache is left out now.
  for (const Drawn& cache : drawn) caches.changeable.places.push_back(cache.place.path());
  caches.home = home_places(home, caches.changeable.rules());
  for (const Drawn& cache : drawn) {
    const auto in_a_cache = std::find_if(cache.followed_in.begin(), cache.followed_in.end(),
                                         [&](const fs::path& folder) { return caches.changeable.holds(folder); });
    if (in_a_cache != cache.followed_in.end()) {
      note_left_out(cache.given, fmt::format("it is reached through a link in {}, which a contained program may change",
                                             in_a_cache->string()));
    } else if (touches_credentials(cache.place.path(), caches.home)) {
      note_left_out(cache.given, fmt::format("it leads to {}, which holds or lies in a credential folder",
                                             cache.place.path().string()));
    } else {
      caches.held.push_back(cache.place);
    }
  }
  return caches;
}

// Adds `folder` (held) to `grants`, or, where a root lies below it, its other entries along the
// way down instead: a root below /opt is read as a root, never run as a part of /opt. An entry
// that is a link is left out when it leads to a root or into one. (A folder that is a root or lies
// in one, such as /usr under a root at /, keeps its grant: its programs are the system's.)
void grant_beside_roots(const HeldPlace& folder, const std::vector<fs::path>& roots, const WalkRules& rules,
                        std::vector<HeldPlace>& grants) {
  auto below = [&](const fs::path& place) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return root != place && within(root, place); });
  };
  if (!below(folder.path())) {
    grants.push_back(folder);
    return;
  }
  const int listed = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const int fd = ::openat(folder.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    HeldPlace place(fd, folder.path() / name, known && S_ISDIR(info.st_mode));
    if (!known) continue;
    if (S_ISLNK(info.st_mode)) {
      auto target = hold_grant(place.path(), rules);
      if (!target) continue;
      const bool reaches_a_root = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
        return within(root, target->path()) || within(target->path(), root);
      });
      if (!reaches_a_root) grants.push_back(std::move(*target));
    } else if (below(place.path())) {
      if (place.is_folder()) grant_beside_roots(place, roots, rules, grants);
    } else if (std::find(roots.begin(), roots.end(), place.path()) == roots.end()) {
      grants.push_back(std::move(place));
    }
  }
}

// The absolute PATH entries, each as written (normal), resolved, and held where it exists.
struct PathEntry {
  fs::path given;
  fs::path real;
  std::optional<HeldPlace> held;
};

std::vector<PathEntry> path_entries(const platform::Environment& environment, const WalkRules& rules) {
  std::vector<PathEntry> entries;
  auto path = environment.get("PATH");
  if (!path) return entries;
  for (const std::string_view entry : absolute_folders(*path)) {
    fs::path given = fs::path(std::string(entry)).lexically_normal();
    std::optional<HeldPlace> held = hold_grant(given, rules);
    fs::path real = held ? held->path() : given;
    entries.push_back({std::move(given), std::move(real), std::move(held)});
  }
  return entries;
}

// The per-user tool homes in use (held): one of their folders is on PATH (as written or resolved).
std::vector<HeldPlace> tool_homes_in_use(const platform::Environment& environment, const Home& home,
                                         const std::vector<PathEntry>& path, const WalkRules& rules) {
  std::vector<HeldPlace> homes;
  for (const ToolHome& tool : tool_homes()) {
    fs::path given;
    const auto moved = tool.variable.empty() ? std::nullopt : environment.get(tool.variable);
    if (moved && !moved->empty() && moved->front() == '/') {
      given = fs::path(std::string(*moved)).lexically_normal();
    } else if (tool.path.front() == '/') {
      given = tool.path;
    } else if (!home.given.empty()) {
      given = home.given / tool.path;
    } else {
      continue;
    }
    std::optional<HeldPlace> held = hold_grant(given, rules);
    if (!held || !held->is_folder()) continue;
    const fs::path& real = held->path();
    bool in_use = false;
    if (tool.path_folder.empty()) {
      in_use = std::any_of(path.begin(), path.end(), [&](const PathEntry& entry) {
        return within(entry.given, given) || within(entry.real, real);
      });
    } else if (!home.given.empty()) {
      const fs::path signal = home.given / tool.path_folder;
      const fs::path signal_real = real_path(signal, rules);
      in_use = std::any_of(path.begin(), path.end(),
                           [&](const PathEntry& entry) { return entry.given == signal || entry.real == signal_real; });
    }
    if (in_use) homes.push_back(std::move(*held));
  }
  return homes;
}

std::shared_ptr<const platform::ContainmentRules> draw_domain(DomainKind kind, const HeldRoots& roots,
                                                              const platform::Environment& environment,
                                                              bool make_caches) {
  if (kind == DomainKind::None) return nullptr;
  auto rules = std::make_shared<platform::ContainmentRules>();
  rules->private_temp = true;
  rules->devices = held_devices(true);
  Caches caches = draw_caches(roots, environment, make_caches && kind == DomainKind::Write);

  if (kind == DomainKind::Write) {
    // Reading and running are not limited: developer runs the project's own programs and
    // toolchains where they live.
    rules->write = roots;
    for (const HeldPlace& shared : held_shared_places()) rules->write.push_back(shared);
    for (HeldPlace& cache : caches.held) rules->write.push_back(std::move(cache));
    for (const HeldPlace& terminals : held_terminal_folder()) rules->devices.push_back(terminals);
    // Abstract Unix sockets stay reachable (signals are scoped in every domain): an X client
    // reaches the display through one, and refused it does not fall back to the named socket.
    rules->scope_abstract_sockets = false;
    return rules;
  }

  // Once the user approved what a line or a repository reads or runs, neither is limited; it
  // still changes nothing and reaches no socket.
  rules->limit_reading = kind == DomainKind::Read;
  rules->limit_execution = kind == DomainKind::Read;
  rules->block_sockets = true;
  rules->hold_metadata_and_ipc = true;
  rules->scope_abstract_sockets = true;
  const WalkRules walk = caches.changeable.rules();
  const fs::path& home = caches.home.given;
  rules->read = roots;
  for (const HeldPlace& device : held_devices(false)) rules->read.push_back(device);
  auto read = [&](const fs::path& path) {
    if (auto held = hold_grant(path, walk)) rules->read.push_back(std::move(*held));
  };
  for (const NamedFolder& entry : run_entries()) read(fs::path(entry.path));
  if (!home.empty()) read(home / ".gitconfig");
  const fs::path config = xdg_folder(environment, "XDG_CONFIG_HOME", home, ".config");
  if (!config.empty()) {
    for (const NamedFolder& file : git_config_files()) read(config / "git" / file.path);
  }
  // git dies on an included configuration file or an exclude file it may not read: the files
  // the user's own configuration names, one by one (git_config_files.hpp).
  for (const fs::path& file : user_git_config(environment)->files) read(file);
  // Programs run from the system folders (a root below one is left out of its grant), the PATH
  // folders and the per-user tool homes in use: a per-user tool (~/.cargo/bin/rg) runs, a program
  // in the workspace or in ~/.local/bin does not.
  std::vector<fs::path> root_paths;
  for (const HeldPlace& root : roots) root_paths.push_back(root.path());
  for (const HeldPlace& folder : held_system_folders()) grant_beside_roots(folder, root_paths, walk, rules->execute);
  const std::vector<PathEntry> path = path_entries(environment, walk);
  std::vector<HeldPlace> programs;
  for (const PathEntry& entry : path) {
    if (entry.held) programs.push_back(*entry.held);
  }
  for (HeldPlace& tool : tool_homes_in_use(environment, caches.home, path, walk)) programs.push_back(std::move(tool));
  for (HeldPlace& folder : programs) {
    if (!meets_a_root(folder.path(), root_paths) && !touches_credentials(folder.path(), caches.home)) {
      rules->execute.push_back(std::move(folder));
    }
  }
  return rules;
}

}  // namespace

void set_domains_enabled_for_benchmark(bool enabled) { g_domains_enabled.store(enabled); }

DomainKind domain_kind(PermissionProfile profile, StartKind start, bool approved) {
  if (profile == PermissionProfile::FullAccess || !g_domains_enabled.load()) return DomainKind::None;
  const DomainKind reading = approved ? DomainKind::ReadAnywhere : DomainKind::Read;
  // Read-only never changes anything, asked or not.
  if (profile == PermissionProfile::ReadOnly) return reading;
  switch (start) {
    case StartKind::GitRead: return reading;
    case StartKind::Session: return DomainKind::Write;
    case StartKind::Line:
    case StartKind::GitWrite: return approved ? DomainKind::None : DomainKind::Write;
  }
  return DomainKind::Write;
}

const std::vector<NamedFolder>& system_folders() {
  static const std::vector<NamedFolder> folders = {
      {"/usr", "programs, libraries and their shared data"},
      {"/bin", "programs (a link into /usr on merged systems)"},
      {"/sbin", "system programs (a link into /usr on merged systems)"},
      {"/lib", "libraries and the dynamic loader"},
      {"/lib32", "32-bit libraries"},
      {"/lib64", "the 64-bit dynamic loader"},
      {"/libx32", "x32 libraries"},
      {"/etc", "system configuration: name lookup, certificates, locales, terminal descriptions"},
      {"/opt", "programs installed outside the package manager"},
      {"/proc",
       "process information (ps, top, /proc/self; /dev/fd, /dev/stdin, /dev/stdout and /dev/stderr lead to "
       "/proc/self/fd, which opens only what the process holds already)"},
      {"/sys", "device and system information"},
      {"/snap", "programs installed as snaps"},
      {"/nix/store", "programs and libraries installed by Nix"},
      {"/var/lib/dpkg", "the package database dpkg-query and friends read"},
      {"/var/cache/fontconfig", "the font cache programs that draw text read"},
  };
  return folders;
}

const std::vector<NamedDevice>& device_files() {
  static const std::vector<NamedDevice> devices = {
      {"/dev/null", true, "the empty input and the discarded output of nearly every program"},
      {"/dev/zero", true, "zeros for programs that map or copy them"},
      {"/dev/full", true, "the always-full output some programs test their write errors with"},
      {"/dev/tty", true, "the process's own controlling terminal (a pager's keys, a password prompt)"},
      {"/dev/ptmx", true, "a new terminal pair, for a session program that opens a terminal again"},
      {"/dev/random", false, "random bytes (older programs read it by name)"},
      {"/dev/urandom", false, "random bytes (Python, OpenSSL and git's temporary names read it)"},
  };
  return devices;
}

const std::vector<NamedFolder>& run_entries() {
  static const std::vector<NamedFolder> entries = {
      {"/run/utmp", "who is logged in: who, w, users, uptime"},
      {"/run/systemd/sessions", "who is logged in where the login manager keeps it instead of utmp"},
      {"/run/systemd/users", "the logged-in users' records the login manager keeps beside the sessions"},
      {"/run/systemd/resolve/stub-resolv.conf", "name lookup: /etc/resolv.conf's target with systemd-resolved"},
      {"/run/systemd/resolve/resolv.conf", "name lookup: the upstream servers' resolv.conf of systemd-resolved"},
      {"/run/resolvconf/resolv.conf", "name lookup: /etc/resolv.conf's target with Debian's resolvconf"},
      {"/run/NetworkManager/resolv.conf", "name lookup: /etc/resolv.conf's target with NetworkManager"},
      {"/run/NetworkManager/no-stub-resolv.conf", "name lookup: NetworkManager's file without the local stub"},
  };
  return entries;
}

const std::vector<NamedFolder>& git_config_files() {
  static const std::vector<NamedFolder> files = {
      {"config", "git's global configuration (git stops on one it may not read)"},
      {"ignore", "the global ignore patterns"},
      {"attributes", "the global attributes"},
  };
  return files;
}

const std::vector<UserCache>& user_caches() {
  static const std::vector<UserCache> caches = {
      {".cargo/registry", "cargo", "cargo: downloaded crates and their index"},
      {".cargo/git", "cargo", "cargo: dependencies fetched with git"},
      {".npm", "npm", "npm: the package cache"},
      {".local/share/pnpm/store", "pnpm", "pnpm: the content store"},
      {".yarn", "yarn", "yarn: the package cache"},
      {".gradle/caches", "gradle", "Gradle: downloaded dependencies and build caches"},
      {".m2/repository", "mvn", "Maven: the local repository of downloaded artifacts"},
      {"go/pkg/mod", "go", "Go: the module cache"},
      // ccache 4 keeps using its older place whenever it exists, so it is never made.
      {".ccache", "", "ccache: the compiler cache at its older place"},
      {".nuget/packages", "dotnet", "dotnet: downloaded packages"},
  };
  return caches;
}

const std::vector<NamedFolder>& credential_folders() {
  static const std::vector<NamedFolder> folders = {
      {".ssh", "SSH keys and the hosts and commands it trusts"},
      {".gnupg", "GnuPG keys"},
      {".config", "configuration that runs code: autostart, shells, git, editors"},
      {".local/bin", "programs that run by name before the system's"},
      {".local/share/keyrings", "the keyring"},
      {".mozilla", "Firefox profiles: cookies and saved passwords"},
      {".pki", "the NSS certificate database"},
      {".aws", "cloud credentials"},
      {".kube", "cluster credentials"},
      {".docker", "registry credentials"},
  };
  return folders;
}

const std::vector<ToolHome>& tool_homes() {
  static const std::vector<ToolHome> homes = {
      {"RUSTUP_HOME", ".rustup", ".cargo/bin",
       "rustup: the toolchains its proxies in ~/.cargo/bin run, and its settings (~/.cargo itself holds "
       "cargo's registry token)"},
      {"PYENV_ROOT", ".pyenv", "", "pyenv: the Python versions its shims run"},
      {"ASDF_DATA_DIR", ".asdf", "", "asdf: the tool versions its shims run"},
      {"MISE_DATA_DIR", ".local/share/mise", "", "mise: the tool versions its shims and activated PATH run"},
      {"NVM_DIR", ".nvm", "", "nvm: the Node.js versions, whose bin folders link into their lib folders"},
      {"VOLTA_HOME", ".volta", "", "Volta: the tools its shims run"},
      {"SDKMAN_DIR", ".sdkman", "", "SDKMAN: the candidates, reached through their `current` links"},
      {"", "/home/linuxbrew/.linuxbrew", "", "Homebrew on Linux: bin links into Cellar (the shared prefix)"},
      {"", ".linuxbrew", "", "Homebrew on Linux: bin links into Cellar (a prefix in the home folder)"},
  };
  return homes;
}

HeldRoots hold_roots(const std::vector<fs::path>& roots) {
  HeldRoots held;
  WalkRules rules;
  rules.follow_no_link = true;
  for (const fs::path& root : roots) {
    if (!root.is_absolute()) continue;
    auto place = platform::hold_path(root.lexically_normal(), rules);
    if (place && place->is_folder()) held.push_back(std::move(*place));
  }
  return held;
}

std::shared_ptr<const platform::ContainmentRules> containment_for(DomainKind kind, const HeldRoots& roots,
                                                                  const platform::Environment& environment) {
  return draw_domain(kind, roots, environment, false);
}

std::shared_ptr<const platform::ContainmentRules> set_up_domain(DomainKind kind, const HeldRoots& roots,
                                                                platform::Environment& environment) {
  if (kind == DomainKind::Write) {
    // git signs through the wrapper, whatever the user's gpg.program: it asks git at each run
    // which program git would run there, and runs gpg so that it writes nothing in the GnuPG
    // home; another signing program runs as it is (and may fail to write there).
    if (auto wrapper = gpg_wrapper()) process::add_git_config(environment, "gpg.program", wrapper->native());
  }
  return draw_domain(kind, roots, environment, true);
}

}  // namespace quorvel::tools
