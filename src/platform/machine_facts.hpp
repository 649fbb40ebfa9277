#pragma once
// Facts about the machine from /etc/os-release, /proc, /sys and the mount table: the system's
// name, host name, processor, memory, uptime and disks. Every reader has a fallback and none
// fails. Disks are chosen so that statvfs never touches a network or FUSE mount, which could
// block on a server that is gone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

/// PRETTY_NAME of an os-release text (quotes and escapes removed), or none.
std::optional<std::string> os_release_pretty_name(std::string_view text);
/// PRETTY_NAME from /etc/os-release, else /usr/lib/os-release, else "unknown".
std::string os_name();

/// The kernel's host name, or empty.
std::string host_name();

struct CpuFacts {
  std::string brand;     // the first "model name", trimmed; empty when none
  unsigned threads = 0;  // "processor" entries
};
/// The brand and the logical processors of a /proc/cpuinfo text.
CpuFacts parse_cpuinfo(std::string_view text);
CpuFacts cpu_facts();

/// The number of physical cores: distinct topology/core_cpus_list (or thread_siblings_list)
/// texts under the given cpu folder; 0 when none can be read.
unsigned physical_core_count(const std::string& cpu_folder = "/sys/devices/system/cpu");

struct MemoryFacts {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
/// MemTotal and MemAvailable of a /proc/meminfo text.
MemoryFacts parse_meminfo(std::string_view text);
MemoryFacts memory_facts();

/// Seconds since boot, suspended time included (CLOCK_BOOTTIME).
std::uint64_t uptime_seconds();

/// One mounted file system of /proc/self/mountinfo.
struct Mount {
  std::string mount_point;  // octal escapes ("\040") decoded
  std::string fs_type;
  std::string source;
};
/// The mounts of a mountinfo text, in order; malformed lines are skipped.
std::vector<Mount> parse_mountinfo(std::string_view text);
/// Whether a mount counts as a disk: a /dev block device or the root, never a pseudo, memory,
/// overlay (except at /), squashfs, FUSE or network file system.
bool is_disk(const Mount& mount);

struct Disk {
  std::string mount_point;  // valid UTF-8 (lossy)
  std::uint64_t available_bytes = 0;
  std::uint64_t total_bytes = 0;
};
/// The disks of /proc/self/mountinfo, one per mount point, with statvfs sizes (0 and 0 when
/// statvfs fails).
std::vector<Disk> disks();

}  // namespace quorvel::platform
