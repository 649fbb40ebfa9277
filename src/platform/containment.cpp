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

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/runtime.hpp"

namespace quorvel::platform {

namespace {

// The ruleset's first field is all that every ABI knows; a longer attribute would be refused by
// older kernels, and we handle no network rights (seccomp holds the sockets).
struct RulesetAttr {
  std::uint64_t handled_access_fs;
};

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

std::filesystem::path temp_parent() {
  const char* given = std::getenv("TMPDIR");
  if (given != nullptr && given[0] == '/') return given;
  return "/tmp";
}

// socket() answers EACCES for every family; so does socketcall's socket step for 32-bit
// programs. io_uring can open sockets too, so it is missing (ENOSYS: programs fall back).
std::vector<sock_filter> socket_filter() {
  constexpr std::uint32_t kDenied = SECCOMP_RET_ERRNO | EACCES;
  constexpr std::uint32_t kMissing = SECCOMP_RET_ERRNO | ENOSYS;
  constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
  constexpr std::uint32_t kArg0 = offsetof(seccomp_data, args);
  std::vector<sock_filter> program;
  auto statement = [&](std::uint16_t code, std::uint32_t k) { program.push_back(BPF_STMT(code, k)); };
  auto jump = [&](std::uint16_t code, std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
    program.push_back(BPF_JUMP(code, k, yes, no));
  };
#if defined(__x86_64__)
  statement(BPF_LD | BPF_W | BPF_ABS, kArch);
  jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 7);
  statement(BPF_LD | BPF_W | BPF_ABS, kNr);
  jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 3, 0);  // x32 system calls
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 2, 0);
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 2, 0);
  statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  statement(BPF_RET | BPF_K, kDenied);
  statement(BPF_RET | BPF_K, kMissing);
  // 32-bit programs: socketcall(SYS_SOCKET, ...) is 102 with 1 first, socket 359, io_uring 425.
  jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0);
  statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  statement(BPF_LD | BPF_W | BPF_ABS, kNr);
  jump(BPF_JMP | BPF_JEQ | BPF_K, 359, 5, 0);
  jump(BPF_JMP | BPF_JEQ | BPF_K, 425, 5, 0);
  jump(BPF_JMP | BPF_JEQ | BPF_K, 102, 0, 2);
  statement(BPF_LD | BPF_W | BPF_ABS, kArg0);
  jump(BPF_JMP | BPF_JEQ | BPF_K, 1, 1, 0);
  statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  statement(BPF_RET | BPF_K, kDenied);
  statement(BPF_RET | BPF_K, kMissing);
#elif defined(__aarch64__)
  statement(BPF_LD | BPF_W | BPF_ABS, kArch);
  jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 1, 0);
  statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  statement(BPF_LD | BPF_W | BPF_ABS, kNr);
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 2, 0);
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 2, 0);
  statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  statement(BPF_RET | BPF_K, kDenied);
  statement(BPF_RET | BPF_K, kMissing);
  (void)kArg0;
#else
#error "the socket filter knows x86-64 and AArch64 only"
#endif
  return program;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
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

// Adds one rule: `rights` under `path` (left out when it does not exist). A file takes only the
// rights a file can have.
Expected<void, common::IoError> add_rule(int ruleset, const std::filesystem::path& path, std::uint64_t rights,
                                         std::uint64_t handled) {
  Descriptor place(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (place.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return {};
    return unexpected(common::IoError::last());
  }
  struct stat info {};
  if (::fstat(place.get(), &info) != 0) return unexpected(common::IoError::last());
  std::uint64_t allowed = rights & handled;
  if (!S_ISDIR(info.st_mode)) allowed &= fs_right::kOnFile;
  if (allowed == 0) return {};
  landlock_path_beneath_attr rule{};
  rule.allowed_access = allowed;
  rule.parent_fd = place.get();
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
  }
  if (!layers.seccomp) {
    notes.emplace_back(
        "kernel containment: seccomp is missing, so programs started in the read-only profile can open network "
        "connections and reach local services");
  }
  return notes;
}

Expected<std::shared_ptr<const PreparedDomain>, common::IoError> PreparedDomain::prepare(
    const ContainmentRules& rules, KernelLayers layers, const std::vector<std::filesystem::path>& terminals) {
  using namespace fs_right;
  std::shared_ptr<PreparedDomain> domain(new PreparedDomain());

  if (rules.private_temp) {
    std::string pattern = (temp_parent() / "quorvel-run-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) return unexpected(common::IoError::last());
    domain->temp_ = pattern;
  }

  if (layers.landlock_abi > 0) {
    std::uint64_t handled = kChange;
    if (rules.limit_reading) handled |= kRead;
    if (rules.limit_execution) handled |= kExecute;
    handled &= landlock_rights_known(layers.landlock_abi);
    const RulesetAttr attr{handled};
    Descriptor ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (ruleset.get() < 0) return unexpected(common::IoError::last());
    struct Grant {
      const std::vector<std::filesystem::path>& paths;
      std::uint64_t rights;
    };
    const std::vector<std::filesystem::path> temp =
        domain->temp_.empty() ? std::vector<std::filesystem::path>{} : std::vector{domain->temp_};
    const Grant grants[] = {
        {rules.read, kRead},
        {rules.execute, kRead | kExecute},
        {rules.write, kRead | kChange},
        {temp, kRead | kChange},
        {rules.devices, kReadFile | kWriteFile | kTruncate},
        {terminals, kReadFile | kWriteFile | kTruncate},
    };
    for (const Grant& group : grants) {
      for (const auto& path : group.paths) {
        auto added = add_rule(ruleset.get(), path, group.rights, handled);
        if (!added) {
          return unexpected(common::IoError::from_kind(
              fmt::format("cannot add {} to the kernel domain: {}", path.string(), added.error().text())));
        }
      }
    }
    domain->handled_ = handled;
    domain->ruleset_fd_ = ruleset.release();
  }
  if (rules.block_sockets && layers.seccomp) domain->filter_ = socket_filter();
  return std::shared_ptr<const PreparedDomain>(std::move(domain));
}

PreparedDomain::~PreparedDomain() {
  if (ruleset_fd_ >= 0) ::close(ruleset_fd_);
  if (temp_.empty()) return;
  auto remove = [temp = temp_] {
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
  };
  auto submitted = common::BlockingPool::shared().submit(remove);
  if (!submitted) remove();
}

int PreparedDomain::apply() const noexcept {
  if (ruleset_fd_ < 0 && filter_.empty()) return 0;
  // Both layers need it unprivileged, and it keeps a set-user-id program from lifting them.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (ruleset_fd_ >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset_fd_, 0) != 0) return errno;
  if (!filter_.empty()) {
    sock_fprog program{};
    program.len = static_cast<unsigned short>(filter_.size());
    program.filter = const_cast<sock_filter*>(filter_.data());
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno;
  }
  return 0;
}

}  // namespace quorvel::platform
