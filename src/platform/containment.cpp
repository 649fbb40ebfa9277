#include "platform/containment.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <optional>
#include <system_error>

#include "common/parse_number.hpp"
#include "common/runtime.hpp"
#include "platform/process_job.hpp"
#include "platform/seccomp_filter.hpp"

namespace quorvel::platform {

namespace {

// The ruleset attribute as ABI 6 knows it. A kernel refuses fields it does not know unless they
// are zero, and an older one may not know them at all: the size passed names only the fields the
// ABI has (network rights from ABI 4, scopes from ABI 6). No network right is handled: seccomp
// holds the sockets.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

std::size_t ruleset_attr_size(int abi) noexcept {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return offsetof(RulesetAttr, scoped);
  return offsetof(RulesetAttr, handled_access_net);
}

int landlock_abi_of_kernel() noexcept {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

bool seccomp_errno_available() noexcept {
  // SECCOMP_GET_ACTION_AVAIL (2) answers 0 when the kernel can return an errno from a filter.
  std::uint32_t action = SECCOMP_RET_ERRNO;
  return ::syscall(SYS_seccomp, 2, 0, &action) == 0;
}

std::mutex g_override_mutex;
std::optional<KernelLayers> g_override;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The run folders made by this process and not removed yet: what remove_run_folders() removes
// when the program quits. Never destroyed, since that may run while the program exits.
struct LiveFolders {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

LiveFolders& live_folders() {
  static auto* folders = new LiveFolders();
  return *folders;
}

// This process as the owner its run folders are named after: pid and start time, which together
// name one process of this boot (start times count from the boot; /tmp does not outlive it as a
// rule, and a folder of an earlier boot whose pid and start time a live process has by chance is
// only kept, never a live run's folder removed).
const std::string& owner_prefix() {
  static const std::string prefix = fmt::format("{}-{}-", ::getpid(), process_start_time(::getpid()).value_or(0));
  return prefix;
}

// Opens the folder of this user's run folders (making it when `make`): a folder, not a link, of
// this user's, which nobody else may enter (a mode this user widened is narrowed again).
Expected<Descriptor, common::IoError> open_run_folders(const std::filesystem::path& folder, bool make) {
  if (make && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(common::IoError::last());
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(common::IoError::last());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(common::IoError::last());
  if (info.st_uid != ::getuid()) {
    return unexpected(common::IoError::from_kind(fmt::format(
        "{} belongs to another user, so the run's temporary folder cannot be made there", folder.string())));
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return unexpected(common::IoError::last());
  return fd;
}

// Opens `name` in `parent` as a folder to list and empty, giving it back its owner's rights first
// when a program took them (chmod 000 on a folder of its own). Never follows a link: -1 when
// `name` is not a folder.
int open_to_empty(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // O_PATH needs no right on the folder itself, and its /proc link changes that very folder.
    Descriptor place(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (place.get() < 0) return -1;
    const std::string link = fmt::format("/proc/self/fd/{}", place.get());
    if (::chmod(link.c_str(), 0700) != 0) return -1;
    fd = ::open(link.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// Removes `name` in `parent` and everything below it, however the run left its rights, never
// following a link (a link in its place is removed itself).
void remove_tree(int parent, const char* name) {
  const int top = open_to_empty(parent, name);
  if (top >= 0) {
    unsigned moved = 0;
    // Each pass removes something or ends; the bound only guards against what cannot happen.
    for (int pass = 0; pass < 100000 && empty_pass(top, top, 0, moved); ++pass) {
    }
    ::close(top);
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno == ENOTDIR) ::unlinkat(parent, name, 0);
}

// Removes one run folder and forgets it.
void remove_run_folder(const std::filesystem::path& folder) {
  Descriptor parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parent.get() >= 0) remove_tree(parent.get(), folder.filename().c_str());
  LiveFolders& live = live_folders();
  std::lock_guard lock(live.mutex);
  live.paths.erase(folder);
}

// Makes the run's own folder below the folder of this user's runs, and notes it.
Expected<std::filesystem::path, common::IoError> make_run_folder() {
  const std::filesystem::path parent = run_folders_parent();
  auto opened = open_run_folders(parent, true);
  if (!opened) {
    return unexpected(common::IoError::from_kind(
        fmt::format("cannot make the run's temporary folder in {}: {}", parent.string(), opened.error().text())));
  }
  std::string pattern = (parent / (owner_prefix() + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) return unexpected(common::IoError::last());
  LiveFolders& live = live_folders();
  std::lock_guard lock(live.mutex);
  live.paths.insert(pattern);
  return std::filesystem::path(std::move(pattern));
}

// The seccomp program for the groups asked for (none: empty), compiled once.
const std::vector<sock_filter>& filter_program(bool sockets, bool metadata_and_ipc) {
  static const std::vector<sock_filter> programs[2][2] = {
      {seccomp::compile(seccomp::host_arch(), false, false), seccomp::compile(seccomp::host_arch(), false, true)},
      {seccomp::compile(seccomp::host_arch(), true, false), seccomp::compile(seccomp::host_arch(), true, true)},
  };
  return programs[sockets ? 1 : 0][metadata_and_ipc ? 1 : 0];
}

// Adds one rule: `rights` under what `fd` holds (an O_PATH descriptor, or one the child gets). A
// file takes only the rights a file can have.
Expected<void, common::IoError> add_rule(int ruleset, int fd, std::uint64_t rights, std::uint64_t handled) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unexpected(common::IoError::last());
  std::uint64_t allowed = rights & handled;
  if (!S_ISDIR(info.st_mode)) allowed &= fs_right::kOnFile;
  if (allowed == 0) return {};
  landlock_path_beneath_attr rule{};
  rule.allowed_access = allowed;
  rule.parent_fd = fd;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return unexpected(common::IoError::last());
  }
  return {};
}

}  // namespace

std::uint64_t landlock_rights_known(int abi) noexcept {
  using namespace fs_right;
  if (abi <= 0) return 0;
  std::uint64_t known = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
                        kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) known |= kRefer;
  if (abi >= 3) known |= kTruncate;
  if (abi >= 5) known |= kIoctlDev;
  return known;
}

std::uint64_t landlock_scopes_known(int abi) noexcept {
  return abi >= 6 ? scope::kAbstractUnixSocket | scope::kSignal : 0;
}

KernelLayers probe_kernel_layers() {
  {
    std::lock_guard lock(g_override_mutex);
    if (g_override) return *g_override;
  }
  static const KernelLayers probed{landlock_abi_of_kernel(), seccomp_errno_available()};
  return probed;
}

void set_kernel_layers_for_testing(const KernelLayers* layers) {
  std::lock_guard lock(g_override_mutex);
  if (layers != nullptr) {
    g_override = *layers;
  } else {
    g_override.reset();
  }
}

std::vector<std::string> missing_layer_notes(KernelLayers layers) {
  std::vector<std::string> notes;
  if (layers.landlock_abi <= 0) {
    notes.emplace_back(
        "kernel containment: Landlock is missing or disabled, so the programs the tools start are held by the "
        "permission policy alone (what they read, write and execute is not limited by the kernel)");
  } else {
    if (layers.landlock_abi < 2) {
      notes.push_back(fmt::format(
          "kernel containment: Landlock ABI {} cannot allow linking or renaming a file into another folder, so "
          "contained programs cannot do that anywhere",
          layers.landlock_abi));
    }
    if (layers.landlock_abi < 3) {
      notes.push_back(fmt::format(
          "kernel containment: Landlock ABI {} does not hold truncation, so a contained program may empty a file "
          "it can open",
          layers.landlock_abi));
    }
    if (layers.landlock_abi < 6) {
      notes.push_back(fmt::format(
          "kernel containment: Landlock ABI {} does not scope signals, so a contained program may signal any "
          "program of the user, Quorvel too (the read-only profile's seccomp filter still keeps its programs from "
          "every socket, abstract ones too)",
          layers.landlock_abi));
    }
  }
  if (!layers.seccomp) {
    notes.emplace_back(
        "kernel containment: seccomp is missing, so programs started in the read-only profile can open network "
        "connections, reach local services, and change files' modes, times and extended attributes, other "
        "programs' priorities and limits, SysV IPC objects and keys");
  }
  return notes;
}

Expected<std::shared_ptr<const PreparedDomain>, common::IoError> PreparedDomain::prepare(
    const ContainmentRules& rules, KernelLayers layers, const std::vector<int>& terminals) {
  using namespace fs_right;
  std::shared_ptr<PreparedDomain> domain(new PreparedDomain());

  if (rules.private_temp) {
    auto made = make_run_folder();
    if (!made) return unexpected(std::move(made.error()));
    domain->temp_ = std::move(*made);
  }

  if (layers.landlock_abi > 0) {
    std::uint64_t handled = kChange;
    if (rules.limit_reading) handled |= kRead;
    if (rules.limit_execution) handled |= kExecute;
    handled &= landlock_rights_known(layers.landlock_abi);
    std::uint64_t scoped = scope::kSignal;
    if (rules.scope_abstract_sockets) scoped |= scope::kAbstractUnixSocket;
    scoped &= landlock_scopes_known(layers.landlock_abi);
    const RulesetAttr attr{handled, 0, scoped};
    Descriptor ruleset(
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, ruleset_attr_size(layers.landlock_abi), 0)));
    if (ruleset.get() < 0) return unexpected(common::IoError::last());
    auto add = [&](int fd, std::uint64_t rights, const std::string& what) -> Expected<void, common::IoError> {
      auto added = add_rule(ruleset.get(), fd, rights, handled);
      if (!added) {
        return unexpected(common::IoError::from_kind(
            fmt::format("cannot add {} to the kernel domain: {}", what, added.error().text())));
      }
      return {};
    };
    struct Grant {
      const std::vector<HeldPlace>& places;
      std::uint64_t rights;
    };
    const Grant grants[] = {
        {rules.read, kRead},
        {rules.execute, kRead | kExecute},
        {rules.write, kRead | kChange},
        {rules.devices, kReadFile | kWriteFile | kTruncate},
    };
    for (const Grant& group : grants) {
      for (const HeldPlace& place : group.places) {
        auto added = add(place.fd(), group.rights, place.path().string());
        if (!added) return unexpected(std::move(added.error()));
      }
    }
    if (!domain->temp_.empty()) {
      // Made just now in this user's own folder, which nobody else may enter.
      Descriptor temp(::open(domain->temp_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (temp.get() < 0) return unexpected(common::IoError::last());
      auto added = add(temp.get(), kRead | kChange, domain->temp_.string());
      if (!added) return unexpected(std::move(added.error()));
    }
    // The terminals as the child gets them: the very devices, not a name looked up again.
    for (const int terminal : terminals) {
      auto added = add(terminal, kReadFile | kWriteFile | kTruncate, "the run's terminal");
      if (!added) return unexpected(std::move(added.error()));
    }
    domain->handled_ = handled;
    domain->scoped_ = scoped;
    domain->ruleset_fd_ = ruleset.release();
  }
  if (layers.seccomp && (rules.block_sockets || rules.hold_metadata_and_ipc)) {
    domain->filter_ = &filter_program(rules.block_sockets, rules.hold_metadata_and_ipc);
  }
  return std::shared_ptr<const PreparedDomain>(std::move(domain));
}

PreparedDomain::~PreparedDomain() {
  if (ruleset_fd_ >= 0) ::close(ruleset_fd_);
  if (temp_.empty()) return;
  // Until it is gone the folder stays noted, so that quitting meanwhile still removes it.
  auto remove = [temp = temp_] { remove_run_folder(temp); };
  auto submitted = common::BlockingPool::shared().submit(remove);
  if (!submitted) remove();
}

std::filesystem::path run_folders_parent() {
  const char* given = std::getenv("TMPDIR");
  const std::filesystem::path base = given != nullptr && given[0] == '/' ? given : "/tmp";
  return base / fmt::format("quorvel-{}", ::getuid());
}

void remove_run_folders() noexcept {
  std::vector<std::filesystem::path> left;
  {
    LiveFolders& live = live_folders();
    std::lock_guard lock(live.mutex);
    left.assign(live.paths.begin(), live.paths.end());
  }
  for (const auto& folder : left) remove_run_folder(folder);
}

void sweep_left_run_folders() noexcept {
  auto opened = open_run_folders(run_folders_parent(), false);
  if (!opened) return;
  const int parent = opened->get();
  std::vector<std::string> gone;
  {
    const int listed = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (dir == nullptr) {
      if (listed >= 0) ::close(listed);
      return;
    }
    while (const dirent* entry = ::readdir(dir)) {
      // OWNER-START-RANDOM: a folder whose owner no longer runs (pid and start time) is gone's.
      const std::string_view name(entry->d_name);
      const std::size_t dash = name.find('-');
      const std::size_t dash2 = dash == std::string_view::npos ? dash : name.find('-', dash + 1);
      if (dash2 == std::string_view::npos) continue;
      const auto owner = common::parse_number<pid_t>(name.substr(0, dash));
      const auto started = common::parse_number<unsigned long long>(name.substr(dash + 1, dash2 - dash - 1));
      if (!owner || !started) continue;
      if (!process_gone(*owner) && process_start_time(*owner) == *started) continue;
      gone.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const auto& name : gone) remove_tree(parent, name.c_str());
}

int PreparedDomain::apply() const noexcept {
  if (ruleset_fd_ < 0 && filter_ == nullptr) return 0;
  // Both layers need it unprivileged, and it keeps a set-user-id program from lifting them.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (ruleset_fd_ >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset_fd_, 0) != 0) return errno;
  if (filter_ != nullptr) {
    sock_fprog program{};
    program.len = static_cast<unsigned short>(filter_->size());
    program.filter = const_cast<sock_filter*>(filter_->data());
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno;
  }
  return 0;
}

}  // namespace quorvel::platform
