#include "platform/job_keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/parse_number.hpp"
#include "platform/folders.hpp"
#include "platform/no_follow.hpp"
#include "platform/process_job.hpp"
#include "platform/proc_file.hpp"
#include "platform/state_folder.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace quorvel::platform {

namespace {

using common::parse_number;

namespace fs = std::filesystem;
namespace log = common::log;

constexpr std::string_view kLogTarget = "quorvel_tools::process::containment";
constexpr std::string_view kRecordPrefix = "sessions-";
// One message: an operation letter, the job's key and its argument (a folder or a pid).
constexpr std::size_t kMessageLimit = 8192;

// Our end of the socket, -1 without a keeper.
int keeper_fd = -1;
pid_t keeper_pid = 0;
// Why the keeper could not start, logged once the log is ready.
std::optional<std::string> start_failure;
// The mark of this run's jobs, in each child's environment; empty without a keeper.
std::string mark_token;

// A record file holds at most this much, and names at most this many sessions: what lies past
// either is left alone (a record cannot grow that large from Quorvel's own writing).
constexpr std::size_t kRecordLimit = 4 * 1024 * 1024;
constexpr std::size_t kRecordSessionLimit = 4096;
// /proc/PID/environ is read up to this much: the environment a process was started with, which
// the kernel bounds, with the arguments, by a quarter of the stack limit and never more than
// 6 MiB (three quarters of _STK_LIM, fs/exec.c). A variable set after the start is not in it.
constexpr std::size_t kEnvironLimit = 6 * 1024 * 1024;
constexpr int kSweepRounds = 100;
// An exec takes well under a millisecond; a round of the sweep reads a process caught in one
// again until this long after the round began, which leaves room for a machine so busy that the
// process waits for a CPU. One bound for the whole round, so that no number of processes can
// make it longer.
constexpr auto kExecWait = std::chrono::seconds(1);
std::atomic<bool> warned_gone{false};

void send_message(const std::string& message) noexcept {
  if (keeper_fd < 0) return;
  for (;;) {
    if (::send(keeper_fd, message.data(), message.size(), MSG_NOSIGNAL) >= 0) return;
    if (errno != EINTR) break;
  }
  // The keeper is gone (someone killed it): jobs still end with an orderly exit.
  if (!warned_gone.exchange(true)) {
    log::warn(kLogTarget, "the job keeper has ended; jobs end only when Quorvel exits in order",
              {{"error", common::IoError::last().text()}});
  }
}

// The places of the keepers' session records. They lie only where no contained program can make
// or change anything, since whatever lies there decides which sessions the next start kills: in
// the runtime folder the login manager made for this user below /run (quorvel-jobs-UID), or else
// in Quorvel's state folder (jobs). Never in the temporary folder, which every domain may write,
// nor in a runtime folder a program might have made there; what earlier versions left in the
// temporary folder is never read.
enum class RecordsPlace { runtime, state };

// The records' folder at `place`, open; none when there is none that is safe.
std::optional<OwnedFd> open_records_folder(RecordsPlace place) {
  if (place == RecordsPlace::state) {
    auto folder = open_state_folder("jobs");
    if (!folder) return std::nullopt;
    return std::move(*folder);
  }
  const auto runtime = private_runtime_dir();
  if (!runtime) return std::nullopt;
  const OwnedFd base(::open(runtime->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (base.get() < 0) return std::nullopt;
  const std::string name = fmt::format("quorvel-jobs-{}", ::getuid());
  auto folder = open_own_folder(base.get(), name.c_str(), *runtime / name);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// Where this process's keeper writes: the private runtime folder when there is one, else the state
// folder. None when neither can be made safe (then nothing is recorded).
std::optional<OwnedFd> open_records_folder() {
  if (private_runtime_dir()) return open_records_folder(RecordsPlace::runtime);
  return open_records_folder(RecordsPlace::state);
}

// This boot's id: process start times count from the boot, so a record means something only in
// the boot that wrote it. None when it cannot be read (then nothing is recorded).
std::optional<std::string> boot_id() {
  auto text = read_proc_file("/proc/sys/kernel/random/boot_id", 128);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty() || text->find_first_not_of("0123456789abcdef-") != std::string::npos) return std::nullopt;
  return text;
}

// 32 random hexadecimal digits; empty when the kernel gives no randomness.
std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  for (const unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

// A session job the keeper knows: its leader and the leader's start time.
struct Session {
  pid_t leader = 0;
  unsigned long long started = 0;
};

// The keeper's file of live session jobs: "+ PID START" when one starts, "- PID" when it is
// closed, rewritten whole when closed ones pile up.
class Records {
 public:
  // The file `name` in the open `folder` (none without a folder, and then nothing is written).
  Records(int folder, std::string name, std::string mark)
      : folder_(folder), name_(std::move(name)), mark_(std::move(mark)) {}

  void add(const Session& session) {
    live_[session.leader] = session.started;
    append(fmt::format("+ {} {}\n", session.leader, session.started));
  }
  void remove(pid_t leader) {
    if (live_.erase(leader) == 0) return;
    if (++dropped_ > live_.size() * 2 + 256) {
      rewrite();
    } else {
      append(fmt::format("- {}\n", leader));
    }
  }
  void remove_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (folder_ >= 0) ::unlinkat(folder_, name_.c_str(), 0);
  }

 private:
  void append(const std::string& line) {
    if (folder_ < 0) return;
    if (fd_ < 0) {
      fd_ = ::openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
      // A new file starts with the mark its sessions' processes carry.
      struct stat info {};
      if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && info.st_size == 0) {
        const std::string first = mark_line();
        [[maybe_unused]] const auto written = ::write(fd_, first.data(), first.size());
      }
    }
    if (fd_ >= 0) {
      [[maybe_unused]] const auto written = ::write(fd_, line.data(), line.size());
    }
  }
  void rewrite() {
    dropped_ = 0;
    if (folder_ < 0) return;
    std::string text = mark_line();
    for (const auto& [leader, started] : live_) text += fmt::format("+ {} {}\n", leader, started);
    const std::string temporary = name_ + ".new";
    const int fd = ::openat(folder_, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (::renameat(folder_, temporary.c_str(), folder_, name_.c_str()) != 0) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string mark_line() const { return fmt::format("mark {}\n", mark_); }

  int folder_ = -1;
  std::string name_;
  std::string mark_;
  std::map<pid_t, unsigned long long> live_;
  std::size_t dropped_ = 0;
  int fd_ = -1;
};

// A job the keeper knows.
struct Watched {
  std::optional<fs::path> cgroup;
  pid_t leader = 0;  // a session job's leader
  pid_t child = 0;   // a cgroup job's child that joins the folder itself
};

// Ends every job still known: first every kill, then the folders' removal with one deadline, so
// that thousands of jobs take no longer than a few.
void end_jobs(const std::map<std::uint64_t, Watched>& jobs) {
  std::vector<fs::path> folders;
  std::vector<pid_t> sessions;
  for (const auto& [key, job] : jobs) {
    if (job.cgroup) {
      kill_cgroup_members(*job.cgroup);
      folders.push_back(*job.cgroup);
    }
    if (job.child > 0) ::kill(job.child, SIGKILL);
    if (job.leader > 0) {
      // The leader may not have called setsid yet: it is killed by its pid as well.
      ::kill(job.leader, SIGKILL);
      sessions.push_back(job.leader);
    }
  }
  kill_sessions(sessions);
  remove_cgroup_folders(folders);
}

// Closes every descriptor from 3 up but those in `kept`.
void close_all_but(std::vector<int> kept) {
  std::sort(kept.begin(), kept.end());
  unsigned next = 3;
  for (const int fd : kept) {
    if (fd < 0 || static_cast<unsigned>(fd) < next) continue;
    if (static_cast<unsigned>(fd) > next) ::close_range(next, static_cast<unsigned>(fd) - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(next, ~0U, 0);
}

// `folder` is the records' folder (-1 without one), `record_name` the record file's name in it.
[[noreturn]] void keeper_main(int fd, int folder, std::string record_name, std::string mark) {
  ::prctl(PR_SET_NAME, "quorvel-keeper", 0, 0, 0);
  // Only this process's end ends the keeper: not the terminal's signals meant for the program.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
  // Keep nothing else of the program open (a pipe a reader waits on, a lock, a mount).
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    for (int i = 0; i < 3; ++i) ::dup2(null_fd, i);
  }
  const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int records_folder = folder >= 0 && !record_name.empty() ? ::fcntl(folder, F_DUPFD_CLOEXEC, 3) : -1;
  close_all_but({kept, records_folder});
  [[maybe_unused]] const int moved = ::chdir("/");

  Records records(records_folder, std::move(record_name), std::move(mark));
  std::map<std::uint64_t, Watched> jobs;
  std::vector<char> buffer(kMessageLimit);
  for (;;) {
    const ssize_t n = ::recv(kept, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program has ended
    const std::string_view message(buffer.data(), static_cast<std::size_t>(n));
    if (message.size() < 3 || message[1] != ' ') continue;
    const std::string_view rest = message.substr(2);
    const std::size_t space = rest.find(' ');
    const auto key = parse_number<std::uint64_t>(rest.substr(0, space));
    if (!key) continue;
    const std::string_view argument = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    switch (message[0]) {
      case 'c': jobs[*key].cgroup = fs::path(std::string(argument)); break;
      case 's':
        if (auto leader = parse_number<pid_t>(argument)) {
          jobs[*key].leader = *leader;
          records.add({*leader, process_start_time(*leader).value_or(0)});
        }
        break;
      case 'p':
        if (auto child = parse_number<pid_t>(argument)) jobs[*key].child = *child;
        break;
      case 'f':
        if (auto found = jobs.find(*key); found != jobs.end()) {
          if (found->second.leader > 0) records.remove(found->second.leader);
          jobs.erase(found);
        }
        break;
      default: break;
    }
  }
  end_jobs(jobs);
  records.remove_file();
  ::_exit(0);
}

struct RecordedSessions {
  std::string mark;
  std::map<pid_t, unsigned long long> live;  // leader -> start time
};

// The bytes of the regular file `name` in `folder`, at most `limit` of them; none when it cannot be
// opened or read, or is a link or anything else than a regular file.
std::optional<std::string> read_record_file(int folder, const std::string& name, std::size_t limit) {
  const OwnedFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return read_open_file(fd.get(), limit);
}

// The record file's mark and its sessions still open. Lines that do not parse are passed over.
RecordedSessions read_record(int folder, const std::string& name) {
  RecordedSessions record;
  const auto text = read_record_file(folder, name, kRecordLimit);
  if (!text) return record;
  std::string_view lines(*text);
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    const std::size_t space = line.find(' ', 2);
    if (line.starts_with("mark ") && record.mark.empty()) {
      record.mark = std::string(line.substr(5));
    } else if (line.starts_with("+ ") && space != std::string_view::npos) {
      const auto leader = parse_number<pid_t>(line.substr(2, space - 2));
      const auto started = parse_number<unsigned long long>(line.substr(space + 1));
      if (leader && *leader > 1 && started && record.live.size() < kRecordSessionLimit) record.live[*leader] = *started;
    } else if (line.starts_with("- ")) {
      if (auto leader = parse_number<pid_t>(line.substr(2))) record.live.erase(*leader);
    }
  }
  return record;
}

// Whether every user id of the process (real, effective, saved) is ours.
bool owned_by_us(pid_t pid) {
  const auto status = read_proc_file(fmt::format("/proc/{}/status", pid), 16 * 1024);
  if (!status) return false;
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(*status).substr(at + 5);
  rest = rest.substr(0, rest.find('\n'));
  const uid_t own = ::getuid();
  int seen = 0;
  while (seen < 3) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const std::size_t stop = rest.find_first_of(" \t");
    const auto uid = parse_number<uid_t>(rest.substr(0, stop));
    if (!uid || *uid != own) return false;
    ++seen;
    if (stop == std::string_view::npos) break;
    rest.remove_prefix(stop);
  }
  return seen == 3;
}

// Whether the process's environment holds one of `marks` (QUORVEL_JOB_MARK=mark); none when it
// cannot be told. A process in the middle of an exec reads empty, so its environment is read again
// until the exec is done or the `deadline` passes (read_process_strings): a job's child that keeps
// exec'ing is still found. One that cannot be read, or is still in an exec at the deadline, is not
// proven ours and is left, as is every process the sweep cannot prove ours: ending a stranger's
// process would be worse than missing one of ours.
std::optional<bool> bears_mark(pid_t pid, const std::set<std::string>& marks,
                               std::chrono::steady_clock::time_point deadline) {
  if (marks.empty()) return false;
  const auto environ = read_process_strings(pid, ProcessStrings::environment, kEnvironLimit, deadline);
  if (!environ) return std::nullopt;
  const std::string prefix = fmt::format("{}=", kJobMarkVariable);
  std::string_view rest(*environ);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(prefix) && marks.contains(std::string(entry.substr(prefix.size())))) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The session id and state of /proc/PID/stat.
std::optional<std::pair<pid_t, char>> session_and_state(pid_t pid) {
  const auto stat = read_proc_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 2);
  const char state = rest.front();
  for (int field = 0; field < 3; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  const auto session = parse_number<pid_t>(rest.substr(0, rest.find(' ')));
  if (!session) return std::nullopt;
  return std::pair{*session, state};
}

// A process by its pid and start time.
using ProcessName = std::pair<pid_t, unsigned long long>;

// One round over /proc: kills each live process of ours that is in the session of a recorded
// leader that still runs, or that carries one of the gone runs' marks, in whatever session it is
// now (a job's child may have called setsid). The process is pinned by a pidfd before it is
// looked at, so a pid reused in between is never hit. The round waits for processes in an exec
// until one deadline, kExecWait after it began; a process whose mark it could not read is added
// to `unproven`, and one found there from an earlier round gets one look and no wait. True when
// nothing was killed.
bool sweep_round(const std::set<pid_t>& live_leaders, const std::set<std::string>& marks,
                 std::set<ProcessName>& unproven) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  const auto deadline = std::chrono::steady_clock::now() + kExecWait;
  bool none = true;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid || *pid <= 1 || *pid == ::getpid()) continue;
    const auto first = session_and_state(*pid);
    if (!first || !owned_by_us(*pid)) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (fd < 0) continue;
    // Read again through the pinned process: it is the one that will be signalled.
    const auto facts = session_and_state(*pid);
    const bool zombie = facts && (facts->second == 'Z' || facts->second == 'X' || facts->second == 'x');
    bool ours = false;
    if (facts && !zombie && owned_by_us(*pid)) {
      ours = live_leaders.contains(facts->first);
      if (!ours && !marks.empty()) {
        const ProcessName name{*pid, process_start_time(*pid).value_or(0)};
        const bool looked_before = unproven.contains(name);
        const auto marked = bears_mark(*pid, marks, looked_before ? std::chrono::steady_clock::time_point() : deadline);
        if (!marked && !looked_before) unproven.insert(name);
        ours = marked.value_or(false);
      }
    }
    if (ours && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) none = false;
    ::close(fd);
  }
  ::closedir(proc);
  return none;
}

// A record file's name, sessions-OWNER-START-BOOT (with ".new" while the keeper rewrites it).
struct RecordName {
  pid_t owner = 0;
  unsigned long long started = 0;
  std::string boot;
};

std::optional<RecordName> read_record_name(std::string_view name) {
  if (!name.starts_with(kRecordPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kRecordPrefix.size());
  if (rest.ends_with(".new")) rest.remove_suffix(4);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::size_t dash2 = rest.find('-', dash + 1);
  if (dash2 == std::string_view::npos) return std::nullopt;
  const auto owner = parse_number<pid_t>(rest.substr(0, dash));
  const auto started = parse_number<unsigned long long>(rest.substr(dash + 1, dash2 - dash - 1));
  if (!owner || !started) return std::nullopt;
  return RecordName{*owner, *started, std::string(rest.substr(dash2 + 1))};
}

// Ends what the records of keepers whose program is gone, in the open records' `folder`, prove
// to be Quorvel's. A record of
// another boot, or without a boot, is removed unread: its pids and start times say nothing now.
// A recorded leader that still runs (pid and start time agree) has its session ended; and every
// process of ours that carries a gone run's mark is ended, in whatever session it is (the
// leader may be gone and its pid another program's, or the process may have left the session).
// A process of another user is never touched. A `.new` file of a gone keeper is a rewrite it did
// not finish: removed.
void sweep_records(int folder) {
  DIR* dir = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir == nullptr) return;
  const auto boot = boot_id();
  std::vector<std::string> stale;
  std::vector<std::string> removed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kRecordPrefix)) continue;
    const auto parsed = read_record_name(name);
    if (!parsed || !boot || parsed->boot != *boot) {
      removed.emplace_back(name);
      continue;
    }
    if (!process_gone(parsed->owner) && process_start_time(parsed->owner) == parsed->started) continue;
    (name.ends_with(".new") ? removed : stale).emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : removed) ::unlinkat(folder, name.c_str(), 0);
  if (stale.empty()) return;

  std::set<pid_t> live_leaders;
  std::set<std::string> marks;
  for (const auto& name : stale) {
    RecordedSessions record = read_record(folder, name);
    for (const auto& [leader, started] : record.live) {
      if (live_leaders.size() >= kRecordSessionLimit) break;
      if (!process_gone(leader) && process_start_time(leader) == started) live_leaders.insert(leader);
    }
    if (!record.mark.empty()) marks.insert(std::move(record.mark));
  }
  std::set<ProcessName> unproven;
  for (int round = 0; round < kSweepRounds && !(live_leaders.empty() && marks.empty()); ++round) {
    if (sweep_round(live_leaders, marks, unproven)) break;
    // Killed processes need a moment to exit; a tight loop would only read them again.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (const auto& name : stale) ::unlinkat(folder, name.c_str(), 0);
}

}  // namespace

void start_job_keeper() noexcept {
  if (keeper_fd >= 0) return;
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    start_failure = common::IoError::last().text();
    return;
  }
  const pid_t owner = ::getpid();
  mark_token = random_token();
  // The keeper writes its record in the folder opened here: its path is never looked up again.
  std::optional<OwnedFd> folder = open_records_folder();
  std::string record_name;
  if (folder) {
    const auto started = process_start_time(owner);
    const auto boot = boot_id();
    if (started && boot && !mark_token.empty()) {
      record_name = fmt::format("{}{}-{}-{}", kRecordPrefix, owner, *started, *boot);
    }
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    start_failure = common::IoError::last().text();
    ::close(ends[0]);
    ::close(ends[1]);
    mark_token.clear();
    return;
  }
  if (pid == 0) {
    ::close(ends[0]);
    keeper_main(ends[1], folder ? folder->get() : -1, std::move(record_name), mark_token);
  }
  ::close(ends[1]);
  keeper_fd = ends[0];
  keeper_pid = pid;
}

void sweep_left_jobs() {
  if (start_failure) {
    log::warn(kLogTarget, "cannot start the job keeper; jobs end only when Quorvel exits in order",
              {{"error", *start_failure}});
    start_failure.reset();
  }
  if (const auto& parent = job_cgroup_parent()) remove_stale_jobs(*parent);
  // Both places: an earlier start of this boot may have had no private runtime folder (a start
  // from a shell without one) where this one has, or the other way round.
  for (const RecordsPlace place : {RecordsPlace::runtime, RecordsPlace::state}) {
    if (const auto folder = open_records_folder(place)) sweep_records(folder->get());
  }
}

pid_t job_keeper_pid() noexcept { return keeper_pid; }

std::string_view job_mark() noexcept { return mark_token; }

void keeper_watch_cgroup(std::uint64_t key, const fs::path& folder) noexcept {
  if (keeper_fd < 0) return;
  send_message(fmt::format("c {} {}", key, folder.native()));
}

void keeper_watch_session(std::uint64_t key, pid_t leader) noexcept {
  if (keeper_fd < 0) return;
  send_message(fmt::format("s {} {}", key, leader));
}

void keeper_watch_child(std::uint64_t key, pid_t child) noexcept {
  if (keeper_fd < 0) return;
  send_message(fmt::format("p {} {}", key, child));
}

void keeper_forget(std::uint64_t key) noexcept {
  if (keeper_fd < 0) return;
  send_message(fmt::format("f {}", key));
}

}  // namespace quorvel::platform
