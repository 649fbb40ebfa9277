#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/runtime.hpp"
#include "common/utf.hpp"
#include "platform/find_in_path.hpp"
#include "platform/job_keeper.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace quorvel::platform {

namespace asio = boost::asio;

namespace {

// What the child reports through its close-on-exec pipe. The pipe reaches its end when exec
// succeeds; any record before that says what went wrong.
struct ChildReport {
  enum Step : int { JoinFailed = 0, WorkingFolder = 1, Exec = 2, Setup = 3, Containment = 4 };
  int step;
  int error;
};

// glibc 2.36's <sys/pidfd.h> declares its functions without C linkage for C++, so the system
// calls are made directly.
int open_pidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void kill_by_pidfd(int pidfd) noexcept { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// Starts the child directly inside the cgroup: moving a running process into a cgroup waits for an
// RCU grace period in the kernel (milliseconds on a busy machine), creating it there does not.
// Fork semantics otherwise (no shared memory, the current stack copied). -1 with errno when the
// kernel cannot do it; the caller then forks and lets the child move itself.
pid_t clone_into_cgroup(int cgroup_fd, int* pidfd) noexcept {
  struct clone_args args {};
  args.flags = CLONE_PIDFD | CLONE_INTO_CGROUP;
  args.pidfd = reinterpret_cast<std::uint64_t>(pidfd);
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<std::uint64_t>(cgroup_fd);
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_fd(ends[0]);
    close_fd(ends[1]);
  }
  bool open() { return ::pipe2(ends, O_CLOEXEC) == 0; }
  int ends[2] = {-1, -1};
};

// Only async-signal-safe calls from here to exec: this runs in the child of a threaded process.
[[noreturn]] void run_child(const char* path, char* const* argv, char* const* envp, const char* cwd,
                            std::array<int, 3> stdio, bool controlling_terminal, int procs_fd, int report_fd,
                            const PreparedDomain* domain) {
  auto report = [report_fd](int step, int error) {
    const ChildReport record{step, error};
    [[maybe_unused]] const auto written = ::write(report_fd, &record, sizeof record);
  };
  auto fail = [&](int step) {
    report(step, errno);
    ::_exit(127);
  };

  // Join the job first, before anything the program does could start another process.
  if (procs_fd >= 0 && ::write(procs_fd, "0", 1) != 1) report(ChildReport::JoinFailed, errno);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &standard, nullptr);
  }

  ::setsid();

  // Move the sources above 2 first, so that dup2 onto 0..2 never overwrites a source.
  std::array<int, 3> moved{};
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(stdio[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) fail(ChildReport::Setup);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) fail(ChildReport::Setup);
  }
  if (controlling_terminal && ::ioctl(0, TIOCSCTTY, 0) != 0) fail(ChildReport::Setup);
  if (cwd != nullptr && ::chdir(cwd) != 0) fail(ChildReport::WorkingFolder);
  // The kernel domain last, once nothing above needs a right it may take away; never exec without
  // it.
  if (domain != nullptr) {
    const int failed = domain->apply();
    if (failed != 0) {
      report(ChildReport::Containment, failed);
      ::_exit(127);
    }
  }

  // Every descriptor above 2 closes at exec; the report pipe stays open until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(path, argv, envp);
  report(ChildReport::Exec, errno);
  ::_exit(127);
}

void reap_blocking(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<SpawnError> refuse_nul_argument(std::string_view program, const std::vector<std::string>& args,
                                              std::string_view cwd) {
  // The text names what holds the NUL by what comes before it, so the caller can find it.
  auto refusal = [](std::string_view what, std::string_view text) {
    const std::string before = common::utf8_lossy(text.substr(0, std::min<std::size_t>(text.find('\0'), 60)));
    return SpawnError{SpawnError::Step::Argument,
                      common::IoError::from_kind(fmt::format(
                          "{} holds a NUL character (after `{}`), which no program can receive", what, before))};
  };
  if (program.find('\0') != std::string_view::npos) return refusal("the program name", program);
  if (cwd.find('\0') != std::string_view::npos) return refusal("the working folder", cwd);
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return refusal("an argument", arg);
  }
  return std::nullopt;
}

Expected<ChildProcess, SpawnError> spawn_process(SpawnOptions options, ProcessJob job) {
  if (auto refused = refuse_nul_argument(options.program, options.args, options.cwd.native())) {
    return unexpected(std::move(*refused));
  }
  auto setup_error = [](int code) {
    return unexpected(SpawnError{SpawnError::Step::Setup, common::IoError::from_errno(code)});
  };

  std::string path = options.program;
  if (path.find('/') == std::string::npos) {
    auto found = find_in_path(options.program);
    if (!found) return unexpected(SpawnError{SpawnError::Step::Exec, common::IoError::from_errno(ENOENT)});
    path = found->native();
  }
  std::vector<std::string> argument_texts;
  argument_texts.reserve(options.args.size() + 1);
  argument_texts.push_back(options.program);
  for (auto& arg : options.args) argument_texts.push_back(std::move(arg));
  std::vector<char*> argv;
  for (auto& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::shared_ptr<const PreparedDomain> domain;
  if (options.containment) {
    // The terminal the child gets is one of its devices: it must be able to open it again. The
    // rule comes from the descriptor the child gets, never from a name looked up again.
    std::vector<int> terminals;
    for (const Stdio* stream : {&options.stdin_to, &options.stdout_to, &options.stderr_to}) {
      if (stream->kind == Stdio::Kind::Descriptor && ::isatty(stream->fd) == 1) terminals.push_back(stream->fd);
    }
    auto prepared = PreparedDomain::prepare(*options.containment, probe_kernel_layers(), terminals);
    if (!prepared) return unexpected(SpawnError{SpawnError::Step::Containment, std::move(prepared.error())});
    domain = std::move(*prepared);
    if (!domain->temp_folder().empty()) options.environment.set("TMPDIR", domain->temp_folder().native());
  }
  // A job's children carry the run's mark, which lets a later start's sweep tell them apart
  // from another program's processes once the job's leader is gone (job_keeper.hpp).
  if (job.valid() && !job_mark().empty()) options.environment.set(kJobMarkVariable, job_mark());
  ExecEnvironment environment(options.environment);
  const std::string cwd = options.cwd.native();

  int null_fd = -1;
  struct NullGuard {
    int& fd;
    ~NullGuard() { close_fd(fd); }
  } null_guard{null_fd};
  Pipe pipes[3];
  std::array<int, 3> child_ends{};
  const Stdio* streams[3] = {&options.stdin_to, &options.stdout_to, &options.stderr_to};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case Stdio::Kind::Null:
        if (null_fd < 0) null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) return setup_error(errno);
        child_ends[i] = null_fd;
        break;
      case Stdio::Kind::Pipe:
        if (!pipes[i].open()) return setup_error(errno);
        // The child reads stdin's read end and writes the others' write ends.
        child_ends[i] = pipes[i].ends[i == 0 ? 0 : 1];
        break;
      case Stdio::Kind::Descriptor: child_ends[i] = streams[i]->fd; break;
    }
  }
  Pipe report;
  if (!report.open()) return setup_error(errno);

  // From here until end_start() the job is held: a close under way waits for this start and then
  // ends its child, and a job closed already (the program is quitting) starts nothing.
  auto place = job.begin_start();
  if (!place) return unexpected(SpawnError{SpawnError::Step::Setup, std::move(place.error())});
  int procs_fd = place->cgroup_procs_fd;
  int pidfd = -1;
  pid_t pid = -1;
  if (place->cgroup_dir_fd >= 0) {
    pid = clone_into_cgroup(place->cgroup_dir_fd, &pidfd);
    if (pid >= 0) procs_fd = -1;  // already a member
  }
  if (pid < 0) pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    job.end_start(0, true);
    return setup_error(error);
  }
  if (pid == 0) {
    run_child(path.c_str(), argv.data(), environment.envp(), cwd.empty() ? nullptr : cwd.c_str(), child_ends,
              options.controlling_terminal, procs_fd, report.ends[1], domain.get());
  }

  // The parent: the keeper learns of the child first; then drop the child's ends so that our
  // reads see the end of the streams.
  job.child_forked(pid, procs_fd < 0);
  close_fd(report.ends[1]);
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->kind == Stdio::Kind::Pipe) close_fd(pipes[i].ends[i == 0 ? 0 : 1]);
  }
  bool joined = true;
  std::optional<ChildReport> fatal;
  for (;;) {
    ChildReport record{};
    const ssize_t n = ::read(report.ends[0], &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.step == ChildReport::JoinFailed) {
      joined = false;
    } else {
      fatal = record;
    }
  }
  job.end_start(pid, joined);

  if (!fatal && pidfd < 0) {
    pidfd = open_pidfd(pid);
    if (pidfd < 0) fatal = ChildReport{ChildReport::Setup, errno};
  }
  if (fatal) {
    close_fd(pidfd);
    // Close the job before reaping: the session backend names the tree by the child's pid.
    ::kill(pid, SIGKILL);
    job.close();
    int status = 0;
    reap_blocking(pid, &status);
    const int error = fatal->error != 0 ? fatal->error : EIO;
    if (fatal->step == ChildReport::Containment) {
      return unexpected(
          SpawnError{SpawnError::Step::Containment,
                     common::IoError::from_kind(fmt::format("the kernel containment could not be applied ({})",
                                                            common::IoError::from_errno(error).text()))});
    }
    const auto step = fatal->step == ChildReport::WorkingFolder ? SpawnError::Step::WorkingFolder
                      : fatal->step == ChildReport::Exec        ? SpawnError::Step::Exec
                                                                : SpawnError::Step::Setup;
    return unexpected(SpawnError{step, common::IoError::from_errno(error)});
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = pidfd;
  int* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->kind != Stdio::Kind::Pipe) continue;
    int& end = pipes[i].ends[i == 0 ? 1 : 0];
    const int flags = ::fcntl(end, F_GETFL);
    ::fcntl(end, F_SETFL, flags | O_NONBLOCK);
    *parent_ends[i] = std::exchange(end, -1);
  }
  child.job_ = std::move(job);
  child.domain_ = std::move(domain);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      status_(std::move(other.status_)),
      job_(std::move(other.job_)),
      domain_(std::move(other.domain_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
    status_ = std::move(other.status_);
    job_ = std::move(other.job_);
    domain_ = std::move(other.domain_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
  const bool running = pid_ > 0 && !status_;
  if (running || job_.open()) {
    // End the tree, then the child, then reap it: on the pool, since each step may block.
    // The domain (its temporary folder) goes once the tree has ended.
    auto finish = [job = std::make_shared<ProcessJob>(std::move(job_)), pid = running ? pid_ : 0,
                   pidfd = std::exchange(pidfd_, -1), domain = std::move(domain_)]() mutable {
      job->close();
      if (pid > 0) {
        kill_by_pidfd(pidfd);
        int status = 0;
        reap_blocking(pid, &status);
      }
      if (pidfd >= 0) ::close(pidfd);
      domain.reset();
    };
    auto submitted = common::BlockingPool::shared().submit(finish);
    if (!submitted) finish();
  }
  close_fd(pidfd_);
  domain_.reset();
  pid_ = 0;
}

asio::awaitable<Expected<void, common::IoError>> ChildProcess::wait_exited() {
  if (status_) co_return Expected<void, common::IoError>{};
  const int watched = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return unexpected(common::IoError::last());
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, watched);
  boost::system::error_code error;
  co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(common::IoError::from_errno(error.value() != 0 ? error.value() : EIO));
  co_return Expected<void, common::IoError>{};
}

bool ChildProcess::has_exited() const noexcept {
  if (status_) return true;
  if (pidfd_ < 0) return false;
  pollfd entry{pidfd_, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

void ChildProcess::kill() noexcept {
  if (pidfd_ >= 0 && !status_) kill_by_pidfd(pidfd_);
}

Expected<ExitStatus, common::IoError> ChildProcess::reap() {
  if (status_) return *status_;
  if (pid_ <= 0) return unexpected(common::IoError::from_errno(ECHILD));
  int raw = 0;
  for (;;) {
    if (::waitpid(pid_, &raw, 0) >= 0) break;
    if (errno != EINTR) return unexpected(common::IoError::last());
  }
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  status_ = status;
  close_fd(pidfd_);
  return status;
}

}  // namespace quorvel::platform
