#include "platform/job_keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/parse_number.hpp"
#include "platform/process_job.hpp"
#include "platform/proc_file.hpp"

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

// The folder of the keepers' session records: 0700 and ours, below $XDG_RUNTIME_DIR or else the
// temporary folder. None when it cannot be made safe (then nothing is recorded or swept).
std::optional<fs::path> records_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  fs::path base = runtime != nullptr && runtime[0] == '/' ? fs::path(runtime) : fs::temp_directory_path(error);
  if (base.empty()) return std::nullopt;
  const uid_t uid = ::getuid();
  const fs::path folder = base / fmt::format("quorvel-jobs-{}", uid);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid ||
      (info.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return folder;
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
  explicit Records(std::optional<fs::path> file) : file_(std::move(file)) {}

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
    if (file_) ::unlink(file_->c_str());
  }

 private:
  void append(const std::string& line) {
    if (!file_) return;
    if (fd_ < 0) fd_ = ::open(file_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      [[maybe_unused]] const auto written = ::write(fd_, line.data(), line.size());
    }
  }
  void rewrite() {
    dropped_ = 0;
    if (!file_) return;
    std::string text;
    for (const auto& [leader, started] : live_) text += fmt::format("+ {} {}\n", leader, started);
    const std::string temporary = file_->native() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (::rename(temporary.c_str(), file_->c_str()) != 0) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::optional<fs::path> file_;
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

[[noreturn]] void keeper_main(int fd, std::optional<fs::path> record_file) {
  ::prctl(PR_SET_NAME, "quorvel-keeper", 0, 0, 0);
  // Only this process's end ends the keeper: not the terminal's signals meant for the program.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
  // Keep nothing else of the program open (a pipe a reader waits on, a lock, a mount).
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    for (int i = 0; i < 3; ++i) ::dup2(null_fd, i);
  }
  const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (kept > 3) ::close_range(3, static_cast<unsigned>(kept) - 1, 0);
  ::close_range(static_cast<unsigned>(kept) + 1, ~0U, 0);
  [[maybe_unused]] const int moved = ::chdir("/");

  Records records(std::move(record_file));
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

// Ends the sessions recorded by keepers whose program is gone. A leader pid that now belongs to
// another process (its start time differs) is left alone.
void sweep_records(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kRecordPrefix) || name.ends_with(".new")) continue;
    const std::string_view rest = name.substr(kRecordPrefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    const auto owner = parse_number<pid_t>(rest.substr(0, dash));
    const auto started = parse_number<unsigned long long>(rest.substr(dash + 1));
    if (!owner || !started) continue;
    if (!process_gone(*owner) && process_start_time(*owner) == started) continue;
    stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) {
    const fs::path file = folder / name;
    std::map<pid_t, unsigned long long> live;
    if (auto text = read_proc_file(file.native(), 16 * 1024 * 1024)) {
      std::string_view lines(*text);
      while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        const std::size_t space = line.find(' ', 2);
        if (line.starts_with("+ ") && space != std::string_view::npos) {
          const auto leader = parse_number<pid_t>(line.substr(2, space - 2));
          const auto started = parse_number<unsigned long long>(line.substr(space + 1));
          if (leader && started) live[*leader] = *started;
        } else if (line.starts_with("- ")) {
          if (auto leader = parse_number<pid_t>(line.substr(2))) live.erase(*leader);
        }
      }
    }
    std::vector<pid_t> sessions;
    for (const auto& [leader, started] : live) {
      const auto now = process_start_time(leader);
      if (!now || *now == started) sessions.push_back(leader);
    }
    kill_sessions(sessions);
    ::unlink(file.c_str());
  }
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
  std::optional<fs::path> record_file;
  if (auto folder = records_folder()) {
    if (auto started = process_start_time(owner)) {
      record_file = *folder / fmt::format("{}{}-{}", kRecordPrefix, owner, *started);
    }
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    start_failure = common::IoError::last().text();
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (pid == 0) {
    ::close(ends[0]);
    keeper_main(ends[1], std::move(record_file));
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
  if (const auto folder = records_folder()) sweep_records(*folder);
}

pid_t job_keeper_pid() noexcept { return keeper_pid; }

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
