#pragma once
// The kernel floor under a child: a Landlock domain (what it may read, write and execute, and
// whom it may signal) and a seccomp filter (seccomp_filter.hpp: in every domain no child started
// in another cgroup, out of the run's job; in the read domains no new sockets and nothing changed
// outside the file rules), prepared in the parent and applied in the child between fork and
// exec. Guarantees:
//  - everything that can fail or allocate happens in the parent (the ruleset, the filter program,
//    the private temporary folder); the child makes three system calls (no_new_privs,
//    landlock_restrict_self, seccomp), all async-signal-safe;
//  - every rule is added from the descriptor of a place held since its checks (held_place.hpp),
//    never from a path opened again: what was checked is what is granted;
//  - the domain is inherited across exec and by everything the child starts, and is never lifted;
//  - where the kernel offers a layer, a failure to apply it ends the child before exec: the
//    spawner reports it as a start error, never a child that runs uncontained;
//  - where the kernel lacks a layer, the child runs without it; probe_kernel_layers() says which,
//    once, so the program can log it;
//  - the rights follow the highest Landlock ABI the kernel reports: a right the kernel does not
//    know is not handled (ABI 1 has no REFER, ABI 2 no TRUNCATE); ioctl on devices is never
//    handled, so terminals keep working; making a character or block device is handled and
//    granted nowhere;
//  - from ABI 6 on, every domain is scoped for signals: a contained program signals only the
//    programs of its own run (nothing of another run, of the user's, nor Quorvel itself);
//  - the private temporary folder is a RunFolder (run_folders.hpp): made and checked through
//    descriptors where nobody can come first, granted from the descriptor it was checked through,
//    and removed once its run has ended.
// The module knows paths and rights only; what a profile allows is decided by the tools.
#include <linux/filter.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "platform/held_place.hpp"
#include "platform/run_folders.hpp"

namespace quorvel::platform {

/// Landlock's file-system rights, as the kernel numbers them.
namespace fs_right {
inline constexpr std::uint64_t kExecute = 1ULL << 0;
inline constexpr std::uint64_t kWriteFile = 1ULL << 1;
inline constexpr std::uint64_t kReadFile = 1ULL << 2;
inline constexpr std::uint64_t kReadDir = 1ULL << 3;
inline constexpr std::uint64_t kRemoveDir = 1ULL << 4;
inline constexpr std::uint64_t kRemoveFile = 1ULL << 5;
inline constexpr std::uint64_t kMakeChar = 1ULL << 6;
inline constexpr std::uint64_t kMakeDir = 1ULL << 7;
inline constexpr std::uint64_t kMakeReg = 1ULL << 8;
inline constexpr std::uint64_t kMakeSock = 1ULL << 9;
inline constexpr std::uint64_t kMakeFifo = 1ULL << 10;
inline constexpr std::uint64_t kMakeBlock = 1ULL << 11;
inline constexpr std::uint64_t kMakeSym = 1ULL << 12;
inline constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
inline constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // ABI 5

inline constexpr std::uint64_t kRead = kReadFile | kReadDir;
/// Every right that changes the file system: writing, creating, removing, renaming, truncating.
inline constexpr std::uint64_t kChange = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg |
                                         kMakeSock | kMakeFifo | kMakeBlock | kMakeSym | kRefer | kTruncate;
/// The rights a rule on a file (not a folder) may carry.
inline constexpr std::uint64_t kOnFile = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
}  // namespace fs_right

/// The file-system rights a kernel of Landlock ABI `abi` knows (0: no Landlock).
std::uint64_t landlock_rights_known(int abi) noexcept;

/// Landlock's scopes, as the kernel numbers them (ABI 6).
namespace scope {
inline constexpr std::uint64_t kAbstractUnixSocket = 1ULL << 0;
inline constexpr std::uint64_t kSignal = 1ULL << 1;
}  // namespace scope

/// The scopes a kernel of Landlock ABI `abi` knows.
std::uint64_t landlock_scopes_known(int abi) noexcept;

/// What the kernel offers.
struct KernelLayers {
  int landlock_abi = 0;  // 0: Landlock missing or disabled
  bool seccomp = false;  // seccomp filters with an errno answer
};

/// What this kernel offers, asked once and kept.
KernelLayers probe_kernel_layers();

/// One line per layer the kernel lacks or offers only in part, for the log; none when all is
/// there.
std::vector<std::string> missing_layer_notes(KernelLayers layers);

/// Test hook: the layers every later preparation believes the kernel has (none restores the
/// probe).
void set_kernel_layers_for_testing(const KernelLayers* layers);

/// A domain as held places and rights. Changing the file system is always limited: only `write`,
/// the devices and the private temporary folder may be changed. Each rule is added from its
/// place's descriptor: what the checks looked at is what is granted, wherever its path leads now.
struct ContainmentRules {
  /// Reading files and listing folders is limited to `read`, `execute`, `write` and the
  /// temporary folder; false: reading is not limited.
  bool limit_reading = false;
  /// Executing is limited to `execute`; false: not limited.
  bool limit_execution = false;
  /// Files and folders that may be read (and listed).
  std::vector<HeldPlace> read;
  /// Folders whose programs may run (and be read).
  std::vector<HeldPlace> execute;
  /// Folders where everything may be changed (and read).
  std::vector<HeldPlace> write;
  /// Device files that may be opened to read and write (nothing created there).
  std::vector<HeldPlace> devices;
  /// A folder of the run's own, removed afterwards, given to the child as TMPDIR.
  bool private_temp = true;
  /// socket() fails with EACCES for every family (no network, no local service).
  bool block_sockets = false;
  /// seccomp answers EPERM to what changes things the file rules do not see: files' modes,
  /// owners, times, extended attributes and generations; other processes' limits, priorities and
  /// processors; SysV IPC, POSIX message queues and keys (the read domains).
  bool hold_metadata_and_ipc = false;
  /// Abstract Unix sockets of programs outside the run cannot be reached (Landlock ABI 6).
  bool scope_abstract_sockets = false;
};

/// A domain ready to be applied: the Landlock ruleset, the seccomp program and the temporary
/// folder. Immutable once prepared; shared by the child objects that run in it.
class PreparedDomain {
 public:
  PreparedDomain(const PreparedDomain&) = delete;
  PreparedDomain& operator=(const PreparedDomain&) = delete;
  /// Closes the ruleset and removes the temporary folder (RunFolder: on the blocking pool). The
  /// last holder drops it once the run has ended: its job closed, its child reaped.
  ~PreparedDomain();

  /// Builds the ruleset for `layers` from the places `rules` holds; `terminals`, descriptors of
  /// the terminals the child gets, are added to the devices. Blocking.
  static Expected<std::shared_ptr<const PreparedDomain>, common::IoError> prepare(
      const ContainmentRules& rules, KernelLayers layers, const std::vector<int>& terminals = {});

  /// The private temporary folder; empty when none was asked for.
  const std::filesystem::path& temp_folder() const noexcept;
  /// The rights the ruleset handles (0: no Landlock domain).
  std::uint64_t handled_rights() const noexcept { return handled_; }
  /// The Landlock scopes of the domain.
  std::uint64_t scopes() const noexcept { return scoped_; }
  /// Whether a seccomp filter is applied (every domain, where the kernel has seccomp).
  bool applies_filter() const noexcept { return filter_ != nullptr; }

  /// In the child, between fork and exec: async-signal-safe. 0, or the errno of the step that
  /// failed.
  int apply() const noexcept;

 private:
  PreparedDomain() = default;

  int ruleset_fd_ = -1;
  std::uint64_t handled_ = 0;
  std::uint64_t scoped_ = 0;
  // The program, compiled once for the process; none: no filter.
  const std::vector<sock_filter>* filter_ = nullptr;
  std::unique_ptr<RunFolder> temp_;
};

}  // namespace quorvel::platform
