#include "platform/process_table.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "common/parse_number.hpp"
#include "common/utf.hpp"
#include "platform/proc_file.hpp"

namespace quorvel::platform {

namespace {

using common::parse_number;

// The kernel's flag of a kernel thread in /proc/PID/stat.
constexpr std::uint64_t kPfKthread = 0x00200000;
// The kernel cuts a task's name to 15 bytes.
constexpr std::size_t kCommLength = 15;

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n') ++at;
    if (at > start) fields.push_back(text.substr(start, at - start));
  }
  return fields;
}

// The value of a "Name:\tvalue" line of /proc/PID/status.
std::optional<std::string_view> status_value(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return line;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// comm, or the program's base name when the kernel's 15-byte cut shortened it.
std::string process_name(const std::string& dir) {
  auto comm = read_proc_file(dir + "/comm", 256);
  if (!comm) return {};
  std::string name = std::move(*comm);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.size() == kCommLength) {
    if (auto cmdline = read_proc_file(dir + "/cmdline", 4096)) {
      std::string_view argv0(*cmdline);
      argv0 = argv0.substr(0, argv0.find('\0'));
      const std::size_t slash = argv0.rfind('/');
      if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
      if (argv0.starts_with(name)) name.assign(argv0);
    }
  }
  return common::utf8_lossy(name);
}

std::optional<ProcessEntry> read_entry(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto stat = read_proc_file(dir + "/stat", 4096);
  if (!stat) return std::nullopt;
  // The name inside the parentheses may hold anything, ")" included: fields start after the last one.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto fields = split_spaces(std::string_view(*stat).substr(close + 1));
  // state(0) ppid(1) pgrp session tty tpgid flags(6) minflt cminflt majflt cmajflt utime(11)
  // stime(12) cutime cstime priority nice threads itrealvalue starttime(19) vsize rss(21)
  if (fields.size() < 22 || fields[0].empty()) return std::nullopt;

  ProcessEntry entry;
  entry.pid = pid;
  entry.state = fields[0][0];
  const auto parent = parse_number<std::uint32_t>(fields[1]);
  if (parent && *parent != 0) entry.parent = *parent;
  const auto flags = parse_number<std::uint64_t>(fields[6]);
  entry.kernel_thread = flags && (*flags & kPfKthread) != 0;
  entry.cpu_ticks =
      parse_number<std::uint64_t>(fields[11]).value_or(0) + parse_number<std::uint64_t>(fields[12]).value_or(0);
  entry.start_ticks = parse_number<std::uint64_t>(fields[19]).value_or(0);
  static const long page_size = ::sysconf(_SC_PAGESIZE);
  entry.resident_bytes =
      parse_number<std::uint64_t>(fields[21]).value_or(0) * static_cast<std::uint64_t>(std::max(page_size, 1L));

  // Only thread-group leaders are processes: /proc/TID answers for a thread too.
  auto status = read_proc_file(dir + "/status", 16 * 1024);
  if (!status) return std::nullopt;
  const auto tgid = status_value(*status, "Tgid");
  if (!tgid || parse_number<std::uint32_t>(*tgid) != pid) return std::nullopt;
  if (const auto uids = status_value(*status, "Uid")) {
    const auto real = split_spaces(*uids);
    if (!real.empty()) {
      if (const auto uid = parse_number<uid_t>(real[0])) entry.uid = *uid;
    }
  }
  entry.name = process_name(dir);
  return entry;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::vector<ProcessEntry> snapshot_processes() {
  std::vector<ProcessEntry> processes;
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));  // opendir uses O_CLOEXEC
  if (!dir) return processes;
  while (const dirent* item = ::readdir(dir.get())) {
    const auto pid = parse_number<std::uint32_t>(item->d_name);
    if (!pid || *pid == 0) continue;
    if (auto entry = read_entry(*pid)) processes.push_back(std::move(*entry));
  }
  return processes;
}

std::optional<ProcessEntry> read_process(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return read_entry(pid);
}

std::uint64_t machine_cpu_ticks() {
  auto stat = read_proc_file("/proc/stat", 4096);
  if (!stat || !stat->starts_with("cpu ")) return 0;
  const auto line = std::string_view(*stat).substr(0, stat->find('\n'));
  const auto fields = split_spaces(line);
  // user nice system idle iowait irq softirq steal; guest time is already counted in user.
  std::uint64_t total = 0;
  for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) total += parse_number<std::uint64_t>(fields[i]).value_or(0);
  return total;
}

unsigned logical_processor_count() {
  unsigned count = 0;
  if (auto info = read_proc_file("/proc/cpuinfo", 4 * 1024 * 1024)) {
    std::size_t at = 0;
    while (at < info->size()) {
      std::size_t end = info->find('\n', at);
      if (end == std::string::npos) end = info->size();
      const std::string_view line(info->data() + at, end - at);
      if (line.starts_with("processor") && line.find(':') != std::string_view::npos) ++count;
      at = end + 1;
    }
  }
  if (count == 0) count = static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  return count;
}

StopOutcome stop_process(const ProcessEntry& process, std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process.pid), 0));
  if (fd < 0) return errno == EPERM ? StopOutcome::Failed : StopOutcome::Gone;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  // The pidfd now pins one process; it is the snapshot's only when the start time still agrees.
  const auto now = read_process(process.pid);
  if (!now || now->start_ticks != process.start_ticks) return StopOutcome::Gone;

  if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
    return errno == ESRCH ? StopOutcome::Gone : StopOutcome::Failed;
  }
  // A pidfd becomes readable when its process has exited (a zombie counts: it runs no more).
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd poller{fd, POLLIN, 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
    if (ready > 0) return StopOutcome::Stopped;
    if (ready == 0) return StopOutcome::Failed;
    if (errno != EINTR) return StopOutcome::Failed;
  }
}

}  // namespace quorvel::platform
