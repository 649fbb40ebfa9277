#pragma once
// The process table from /proc: snapshots of every process (thread-group leaders only, as
// readdir("/proc") lists them), the machine's processor time, and the forced stop of one process
// through a pidfd, checked against the start time so that a PID reused since the snapshot is
// never hit.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

/// One process as /proc shows it at the moment it is read.
struct ProcessEntry {
  std::uint32_t pid = 0;
  /// The parent as the kernel records it; none for the roots (PID 1 and kthreadd have parent 0).
  std::optional<std::uint32_t> parent;
  /// /proc/PID/comm; when the kernel cut it at 15 bytes, the base name of argv[0] that begins
  /// with it. Made valid UTF-8 (lossy).
  std::string name;
  /// One-letter state from /proc/PID/stat ('R', 'S', 'Z', ...).
  char state = '?';
  /// User plus kernel time in clock ticks.
  std::uint64_t cpu_ticks = 0;
  /// Clock ticks after boot when the process started: with the PID, its identity.
  std::uint64_t start_ticks = 0;
  /// Resident memory in bytes; 0 when unreadable.
  std::uint64_t resident_bytes = 0;
  /// The real user id, when /proc/PID/status could be read.
  std::optional<uid_t> uid;
  bool kernel_thread = false;

  /// A process that has ended but not yet been reaped (Z), or is being torn down (X).
  bool exited() const noexcept { return state == 'Z' || state == 'X'; }
};

/// Every process whose /proc entries could be read, in the order readdir("/proc") gives them.
/// Entries that vanish while they are read are left out.
std::vector<ProcessEntry> snapshot_processes();

/// One process, read again now; none when it is gone or is not a thread-group leader.
std::optional<ProcessEntry> read_process(std::uint32_t pid);

/// The processor time of the whole machine (all logical processors, idle included) in clock ticks.
std::uint64_t machine_cpu_ticks();

/// The number of logical processors ("processor" entries of /proc/cpuinfo; at least 1).
unsigned logical_processor_count();

enum class StopOutcome : std::uint8_t {
  Stopped,  // the signal was delivered and the process has exited
  Gone,     // no such process any more, or the PID now belongs to another process
  Failed,   // the signal could not be sent (permission) or the process did not exit in time
};

/// Stops `process` (as a snapshot saw it) with SIGKILL through a pidfd and waits, at most
/// `wait`, for it to exit. The pidfd is opened first and the start time compared afterwards, so
/// the signal reaches exactly the process of the snapshot.
StopOutcome stop_process(const ProcessEntry& process, std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace quorvel::platform
