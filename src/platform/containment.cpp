#include "platform/containment.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>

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

// The seccomp program of a domain, compiled once: the jobs and terminals groups always, with the
// groups asked for.
const std::vector<sock_filter>& filter_program(bool sockets, bool metadata_and_ipc) {
  auto compiled = [](bool with_sockets, bool with_metadata_and_ipc) {
    return seccomp::compile(
        seccomp::host_arch(),
        {.jobs = true, .terminals = true, .sockets = with_sockets, .metadata_and_ipc = with_metadata_and_ipc});
  };
  static const std::vector<sock_filter> programs[2][2] = {
      {compiled(false, false), compiled(false, true)},
      {compiled(true, false), compiled(true, true)},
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
        "programs' priorities and limits, SysV IPC objects and keys, and programs in every profile can start a "
        "child in another cgroup (clone3), out of their job, which then outlives the call");
  }
  return notes;
}

Expected<std::shared_ptr<const PreparedDomain>, common::IoError> PreparedDomain::prepare(
    const ContainmentRules& rules, KernelLayers layers, const std::vector<int>& terminals) {
  using namespace fs_right;
  std::shared_ptr<PreparedDomain> domain(new PreparedDomain());

  if (rules.private_temp) {
    auto made = RunFolder::make();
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
    // Device nodes stay handled and are never granted: a block node made in a folder a program
    // may change would read or write a disk past every rule (root makes one by number).
    constexpr std::uint64_t kChangeNoDevices = kChange & ~(kMakeChar | kMakeBlock);
    const Grant grants[] = {
        {rules.read, kRead},
        {rules.execute, kRead | kExecute},
        {rules.write, kRead | kChangeNoDevices},
        {rules.devices, kReadFile | kWriteFile | kTruncate},
    };
    for (const Grant& group : grants) {
      for (const HeldPlace& place : group.places) {
        auto added = add(place.fd(), group.rights, place.path().string());
        if (!added) return unexpected(std::move(added.error()));
      }
    }
    // The temporary folder's rule comes from the descriptor it was checked through: its path
    // may name something else by now.
    if (domain->temp_) {
      auto added = add(domain->temp_->fd(), kRead | kChangeNoDevices, domain->temp_->path().string());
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
  // Every domain gets a filter: no program of any leaves its job through clone3.
  if (layers.seccomp) domain->filter_ = &filter_program(rules.block_sockets, rules.hold_metadata_and_ipc);
  return std::shared_ptr<const PreparedDomain>(std::move(domain));
}

PreparedDomain::~PreparedDomain() {
  if (ruleset_fd_ >= 0) ::close(ruleset_fd_);
}

const std::filesystem::path& PreparedDomain::temp_folder() const noexcept {
  static const std::filesystem::path none;
  return temp_ ? temp_->path() : none;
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
