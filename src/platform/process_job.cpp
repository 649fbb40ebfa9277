#include "platform/process_job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log.hpp"
#include "common/parse_number.hpp"
#include "platform/job_keeper.hpp"
#include "platform/proc_file.hpp"

namespace quorvel::platform {

namespace {

using common::parse_number;

namespace log = common::log;

constexpr std::string_view kLogTarget = "quorvel_tools::process::containment";
constexpr std::string_view kFolderPrefix = "quorvel-job-";
// How long close() waits for the members of a killed cgroup to exit before leaving the folder.
constexpr auto kRemoveLimit = std::chrono::seconds(2);
// Rounds of the session kill: each round kills what the last one saw; a tree that keeps forking
// faster than that is a fork bomb, and the cgroup backend is the answer to it.
constexpr int kSessionRounds = 100;
// Looks in a row, each after an empty read, that show a process's strings laid out and empty and
// make an empty answer.
constexpr int kSettledEmptyReads = 3;

// The fields of /proc/PID/stat after the command name: [0] is the state, [1] the parent, [2] the
// process group, [3] the session, ... [6] the flags, ... [19] the start time, ... [23] and [24] the
// start and end of code, ... [45] to [48] the starts and ends of the arguments and environment.
std::optional<std::vector<std::string_view>> stat_fields(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 > stat.size()) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 2);
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return fields;
}

std::string decode_mount_field(std::string_view field) {
  // mountinfo writes space, tab, newline and backslash as \ooo.
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::optional<std::filesystem::path> find_job_parent() {
  const auto cgroups = read_proc_file("/proc/self/cgroup");
  const auto mounts = read_proc_file("/proc/self/mountinfo", 1024 * 1024);
  if (!cgroups || !mounts) return std::nullopt;
  std::optional<std::string> own;
  for (std::size_t start = 0; start < cgroups->size();) {
    std::size_t end = cgroups->find('\n', start);
    if (end == std::string::npos) end = cgroups->size();
    std::string_view line(cgroups->data() + start, end - start);
    if (line.starts_with("0::")) own = std::string(line.substr(3));
    start = end + 1;
  }
  if (!own || own->empty() || own->front() != '/') return std::nullopt;
  for (std::size_t start = 0; start < mounts->size();) {
    std::size_t end = mounts->find('\n', start);
    if (end == std::string::npos) end = mounts->size();
    std::string_view line(mounts->data() + start, end - start);
    start = end + 1;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::vector<std::string_view> fields;
    for (std::string_view rest = line.substr(0, dash); !rest.empty();) {
      const std::size_t space = rest.find(' ');
      fields.push_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    if (fields.size() < 5) continue;
    const std::string root = decode_mount_field(fields[3]);
    const std::string mount_point = decode_mount_field(fields[4]);
    // Our cgroup is named from the namespace's root; the mount may show a subtree of it.
    std::string relative = *own;
    if (root != "/") {
      if (!relative.starts_with(root) || (relative.size() > root.size() && relative[root.size()] != '/')) continue;
      relative = relative.substr(root.size());
    }
    return std::filesystem::path(mount_point) / std::filesystem::path(relative).relative_path();
  }
  return std::nullopt;
}

bool is_zombie_state(std::string_view state) { return state == "Z" || state == "X" || state == "x"; }

// Where a process stands with the strings of read_process_strings, from /proc/PID/stat (which the
// kernel writes under the same right as the strings): `none` when there is nothing to read (gone,
// a zombie, exiting, a kernel thread, or stat shows the reader no addresses: then it may not read
// the strings either), `in_exec` while an exec has replaced the old memory and the ELF loader has
// still to lay out the new program's arguments and environment, `empty` once the program's strings
// are laid out and hold nothing, `filled` once they are laid out and hold something.
//
// An exec installs the new memory with its end of environment ([48], env_end) at 0, and only
// create_elf_tables sets it, after the arguments; until then both files read empty (environ_read
// and get_mm_cmdline answer nothing while env_end is 0). That is the one sign of an exec under
// way: the end of code ([24]) is 0 during it too, but it stays 0 for the whole life of a program
// that maps no executable segment of its own (one whose code an ELF interpreter holds).
// [45] and [46] are the arguments' start and end, [47] the environment's start; a reader without
// the right to look sees them all as 0, with a start and an end of code of 1.
enum class ExecState { none, in_exec, empty, filled };

ExecState exec_state(pid_t pid, ProcessStrings which) {
  constexpr unsigned long kExiting = 0x4;            // PF_EXITING
  constexpr unsigned long kKernelThread = 0x200000;  // PF_KTHREAD
  const auto stat = read_proc_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return ExecState::none;
  const auto fields = stat_fields(*stat);
  if (!fields || fields->size() < 49 || is_zombie_state((*fields)[0])) return ExecState::none;
  const auto number = [&](std::size_t at) { return parse_number<unsigned long long>((*fields)[at]); };
  const auto flags = number(6);
  const auto start_code = number(23);
  const auto end_code = number(24);
  const auto arg_start = number(45);
  const auto arg_end = number(46);
  const auto env_start = number(47);
  const auto env_end = number(48);
  if (!flags || !start_code || !end_code || !arg_start || !arg_end || !env_start || !env_end ||
      (*flags & (kExiting | kKernelThread)) != 0) {
    return ExecState::none;
  }
  if (*env_end == 0) {
    // Not allowed to look: the addresses are hidden, and the strings are closed to us as well.
    if (*start_code == 1 && *end_code == 1) return ExecState::none;
    return ExecState::in_exec;
  }
  const bool empty = which == ProcessStrings::arguments ? *arg_end <= *arg_start : *env_end <= *env_start;
  return empty ? ExecState::empty : ExecState::filled;
}

// Kills every live process whose session is one of `sessions` (sorted); true when none was left.
bool kill_sessions_round(const std::vector<pid_t>& sessions) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool none = true;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid || *pid <= 1) continue;
    const auto stat = read_proc_file(fmt::format("/proc/{}/stat", *pid), 4096);
    if (!stat) continue;
    const auto fields = stat_fields(*stat);
    if (!fields || fields->size() < 4 || is_zombie_state((*fields)[0])) continue;
    const auto sid = parse_number<pid_t>((*fields)[3]);
    if (!sid || !std::binary_search(sessions.begin(), sessions.end(), *sid)) continue;
    none = false;
    ::kill(*pid, SIGKILL);
  }
  ::closedir(proc);
  return none;
}

// The containment warnings keep the texts Quorvel has always logged; each is logged once per
// process, since a machine without a usable cgroup would otherwise log one for every command.
void warn_once(std::atomic<bool>& flag, std::string_view message, std::string_view error) {
  if (flag.exchange(true)) return;
  log::warn(kLogTarget, message, {{"error", error}});
}

std::atomic<bool> warned_create{false};
std::atomic<JobBackend> default_backend{JobBackend::Automatic};
std::atomic<bool> warned_assign{false};

}  // namespace

struct ProcessJob::State {
  std::mutex mutex;
  bool closed = false;
  std::optional<std::filesystem::path> cgroup;  // the job's folder, while it has one
  int procs_fd = -1;
  int dir_fd = -1;
  pid_t leader = 0;
  std::uint64_t key = 0;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::weak_ptr<ProcessJob::State>> jobs;
  std::uint64_t next = 1;
  // Set by close_all_jobs(): the program is quitting, and every job made from now on is closed.
  bool quitting = false;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: jobs may close during exit
  return *instance;
}

void close_state(ProcessJob::State& state) noexcept {
  std::unique_lock lock(state.mutex);
  if (state.closed) return;
  state.closed = true;
  if (state.procs_fd >= 0) ::close(state.procs_fd);
  state.procs_fd = -1;
  if (state.dir_fd >= 0) ::close(state.dir_fd);
  state.dir_fd = -1;
  if (state.cgroup) {
    kill_cgroup_members(*state.cgroup);
    remove_cgroup_folders({*state.cgroup});
    state.cgroup.reset();
  } else if (state.leader > 0) {
    kill_sessions({state.leader});
  }
  lock.unlock();
  // Only now: had this process died during the kill, the keeper would have finished it.
  keeper_forget(state.key);
  auto& all = registry();
  std::lock_guard list_lock(all.mutex);
  all.jobs.erase(state.key);
}

}  // namespace

ProcessJob& ProcessJob::operator=(ProcessJob&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ProcessJob::~ProcessJob() { close(); }

void ProcessJob::close() noexcept {
  if (state_) close_state(*state_);
}

bool ProcessJob::open() const noexcept {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->closed;
}

bool ProcessJob::uses_cgroup() const noexcept {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->cgroup.has_value();
}

Expected<ProcessJob::StartPlace, common::IoError> ProcessJob::begin_start() noexcept {
  if (!state_) return StartPlace{};
  state_->mutex.lock();
  if (state_->closed) {
    state_->mutex.unlock();
    return unexpected(common::IoError::from_kind("Quorvel is quitting: no new program is started"));
  }
  return StartPlace{state_->dir_fd, state_->procs_fd};
}

void ProcessJob::child_forked(pid_t pid, bool in_cgroup) noexcept {
  // A session job is known to the keeper by its leader. A cgroup job is known by its folder, and
  // a child that has still to join it by its pid as well: a kill of the folder before it joined
  // would miss it.
  if (!state_) return;
  if (!state_->cgroup) {
    keeper_watch_session(state_->key, pid);
  } else if (!in_cgroup) {
    keeper_watch_child(state_->key, pid);
  }
}

void ProcessJob::end_start(pid_t leader, bool joined) noexcept {
  if (!state_) return;
  std::unique_lock lock(state_->mutex, std::adopt_lock);
  state_->leader = leader;
  if (state_->cgroup && !joined) {
    warn_once(warned_assign, "cannot assign the process to its job object", "Failed to assign job");
    ::close(state_->procs_fd);
    state_->procs_fd = -1;
    if (state_->dir_fd >= 0) ::close(state_->dir_fd);
    state_->dir_fd = -1;
    ::rmdir(state_->cgroup->c_str());
    state_->cgroup.reset();
    keeper_watch_session(state_->key, leader);
  }
}

const std::optional<std::filesystem::path>& job_cgroup_parent() {
  static const std::optional<std::filesystem::path> parent = find_job_parent();
  return parent;
}

std::string job_folder_name(pid_t owner, unsigned long long start_time, unsigned long long sequence) {
  return fmt::format("{}{}-{}-{}", kFolderPrefix, owner, start_time, sequence);
}

std::optional<unsigned long long> process_start_time(pid_t pid) {
  const auto stat = read_proc_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  const auto fields = stat_fields(*stat);
  if (!fields || fields->size() < 20) return std::nullopt;
  return parse_number<unsigned long long>((*fields)[19]);
}

bool process_gone(pid_t pid) {
  const auto stat = read_proc_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return true;
  const auto fields = stat_fields(*stat);
  return !fields || fields->empty() || is_zombie_state((*fields)[0]);
}

std::optional<std::string> read_process_strings(pid_t pid, ProcessStrings which, std::size_t limit,
                                                std::chrono::steady_clock::time_point deadline) {
  const std::string path = fmt::format("/proc/{}/{}", pid, which == ProcessStrings::arguments ? "cmdline" : "environ");
  auto pause = std::chrono::microseconds(20);
  int settled_empty = 0;
  for (;;) {
    auto text = read_proc_file(path, limit);
    if (!text || !text->empty()) return text;
    // Empty: a program with no arguments or no environment, or one in the middle of an exec.
    const ExecState state = exec_state(pid, which);
    if (state == ExecState::none) return std::nullopt;
    // The read and the look at stat are not one snapshot: an exec may have begun or ended between
    // them, and the loader sets the environment's start and end together before it fills the
    // space between. Only several looks in a row that show laid-out, empty strings, each after an
    // empty read, make an empty answer; strings laid out and not empty mean the read came too early.
    settled_empty = state == ExecState::empty ? settled_empty + 1 : 0;
    if (settled_empty == kSettledEmptyReads) return text;
    // Still unsettled at the deadline (an exec held in the kernel, say on a file system that does
    // not answer): not proven either way, and left as such.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Sleep rather than spin: on a busy machine the exec needs this CPU to finish.
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
  }
}

void remove_stale_jobs(const std::filesystem::path& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(kFolderPrefix)) continue;
    std::string_view rest = name.substr(kFolderPrefix.size());
    const std::size_t dash = rest.find('-');
    const std::size_t dash2 = dash == std::string_view::npos ? dash : rest.find('-', dash + 1);
    if (dash2 == std::string_view::npos) continue;
    const auto owner = parse_number<pid_t>(rest.substr(0, dash));
    const auto started = parse_number<unsigned long long>(rest.substr(dash + 1, dash2 - dash - 1));
    if (!owner || !started) continue;
    // A live owner is the same process only when its start time matches too.
    if (!process_gone(*owner) && process_start_time(*owner) == started) continue;
    stale.emplace_back(name);
  }
  ::closedir(dir);
  std::vector<std::filesystem::path> folders;
  for (const auto& name : stale) {
    folders.push_back(parent / name);
    kill_cgroup_members(folders.back());
  }
  remove_cgroup_folders(folders);
}

void kill_sessions(const std::vector<pid_t>& sessions) {
  if (sessions.empty()) return;
  std::vector<pid_t> sorted = sessions;
  std::sort(sorted.begin(), sorted.end());
  for (int round = 0; round < kSessionRounds; ++round) {
    if (kill_sessions_round(sorted)) return;
    // Killed processes need a moment to exit; a tight loop would only read them again.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void kill_cgroup_members(const std::filesystem::path& folder) {
  const std::string kill_path = (folder / "cgroup.kill").native();
  const int fd = ::open(kill_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    [[maybe_unused]] const auto written = ::write(fd, "1", 1);
    ::close(fd);
    return;
  }
  // Kernels before 5.14 have no cgroup.kill: kill the members one by one until none is left.
  for (int round = 0; round < kSessionRounds; ++round) {
    const auto procs = read_proc_file((folder / "cgroup.procs").native(), 1024 * 1024);
    if (!procs || procs->empty()) return;
    for (std::size_t start = 0; start < procs->size();) {
      std::size_t end = procs->find('\n', start);
      if (end == std::string::npos) end = procs->size();
      if (auto pid = parse_number<pid_t>(std::string_view(*procs).substr(start, end - start))) ::kill(*pid, SIGKILL);
      start = end + 1;
    }
  }
}

void remove_cgroup_folders(const std::vector<std::filesystem::path>& folders) {
  const auto deadline = std::chrono::steady_clock::now() + kRemoveLimit;
  auto pause = std::chrono::microseconds(50);
  for (const auto& folder : folders) {
    while (::rmdir(folder.c_str()) != 0) {
      if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
  }
}

void set_default_job_backend(JobBackend backend) noexcept { default_backend = backend; }

ProcessJob contain_process(JobBackend backend) {
  if (backend == JobBackend::Automatic) backend = default_backend.load();
  ProcessJob job;
  auto state = std::make_shared<ProcessJob::State>();
  auto& all = registry();
  {
    std::lock_guard lock(all.mutex);
    state->key = all.next++;
    // After close_all_jobs() a job is born closed: its start fails, nothing is left running.
    if (all.quitting) {
      state->closed = true;
      job.state_ = std::move(state);
      return job;
    }
  }
  if (backend == JobBackend::Automatic) {
    if (const auto& parent = job_cgroup_parent()) {
      static std::once_flag cleaned;
      std::call_once(cleaned, [&] { remove_stale_jobs(*parent); });
      static const unsigned long long own_start = process_start_time(::getpid()).value_or(0);
      static std::atomic<unsigned long long> sequence{0};
      const auto folder = *parent / job_folder_name(::getpid(), own_start, ++sequence);
      if (::mkdir(folder.c_str(), 0755) != 0) {
        warn_once(warned_create, "cannot create a job object", "Failed to create job");
      } else {
        const int fd = ::open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
          warn_once(warned_create, "cannot create a job object", "Failed to set info for job");
          ::rmdir(folder.c_str());
        } else {
          state->cgroup = folder;
          state->procs_fd = fd;
          state->dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          keeper_watch_cgroup(state->key, folder);
        }
      }
    } else {
      // No cgroup v2 of our own: every job falls back to the session, whose limit (a descendant
      // that calls setsid escapes the kill) the user should be able to see once.
      warn_once(warned_create, "cannot create a job object", "Failed to create job");
    }
  }
  bool quitting = false;
  {
    std::lock_guard lock(all.mutex);
    quitting = all.quitting;
    if (!quitting) all.jobs.emplace(state->key, state);
  }
  job.state_ = std::move(state);
  // close_all_jobs() ran while the folder was made: close the job here, as it would have. Not
  // under the registry's lock, which closing takes itself.
  if (quitting) job.close();
  return job;
}

void close_all_jobs() noexcept {
  std::vector<std::shared_ptr<ProcessJob::State>> open;
  {
    auto& all = registry();
    std::lock_guard lock(all.mutex);
    all.quitting = true;
    for (auto& [key, weak] : all.jobs) {
      if (auto state = weak.lock()) open.push_back(std::move(state));
    }
  }
  for (auto& state : open) close_state(*state);
}

void allow_jobs_again_for_testing() noexcept {
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  all.quitting = false;
}

std::size_t open_job_count() noexcept {
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  return all.jobs.size();
}

}  // namespace quorvel::platform
