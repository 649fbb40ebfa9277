#pragma once
// The one spawner for Quorvel's children (shell commands, terminal sessions, git, system probes).
// Guarantees:
//  - argv is passed as it is (no shell in between); a bare program name is looked up with
//    find_in_path, and not found is ENOENT, so every child follows one PATH rule;
//  - the child runs in a new session (setsid) and, when a job is given, joins the job before its
//    program runs, so nothing it starts can escape the job;
//  - stdin is /dev/null unless a pipe or a descriptor (a terminal) is asked for; stdout and stderr
//    are pipes, /dev/null or a given descriptor; every other descriptor is closed at exec, and
//    every signal disposition is back to default, none blocked;
//  - with a containment given, the child enters its kernel domain (containment.hpp) after joining
//    the job and before exec; a domain that cannot be applied ends the child before exec with a
//    Containment start error, and the domain's temporary folder goes once the child is dropped;
//  - start errors (working folder, exec) come back to the caller from spawn_process, never lost
//    in the child;
//  - a program, argument or working folder holding a NUL byte is refused before anything starts:
//    the system would cut the text at the NUL, so the child would run something nobody asked for;
//  - the exit is observed through a pidfd: no SIGCHLD handler and no waitpid(-1), so GLib's own
//    children are left alone;
//  - dropping a ChildProcess that was not reaped closes its job, kills it and reaps it on the
//    blocking pool: a dropped call leaves nothing running.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "platform/containment.hpp"
#include "platform/environment.hpp"
#include "platform/process_job.hpp"

namespace quorvel::platform {

/// Where one of the child's standard streams goes.
struct Stdio {
  enum class Kind { Null, Pipe, Descriptor };
  Kind kind = Kind::Null;
  /// For Descriptor: the descriptor the child gets (the caller keeps and closes its own).
  int fd = -1;

  static Stdio null() { return {}; }
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio descriptor(int fd) { return {Kind::Descriptor, fd}; }
};

struct SpawnOptions {
  /// A bare name (looked up in PATH) or a path holding '/' (used as it is). argv[0] is this text.
  std::string program;
  /// argv[1..].
  std::vector<std::string> args;
  Environment environment;
  /// The child's working folder; empty keeps ours.
  std::filesystem::path cwd;
  Stdio stdin_to = Stdio::null();
  Stdio stdout_to = Stdio::pipe();
  Stdio stderr_to = Stdio::pipe();
  /// Make stdin (a terminal) the child's controlling terminal.
  bool controlling_terminal = false;
  /// The kernel domain the child runs in (prepared here, applied in the child); none: none. A
  /// terminal among the child's standard streams is added to its devices, and its private
  /// temporary folder is given as TMPDIR.
  std::shared_ptr<const ContainmentRules> containment;
};

/// Why a child did not start.
struct SpawnError {
  enum class Step {
    /// Pipes, fork or the like failed in this process.
    Setup,
    /// The working folder could not be entered.
    WorkingFolder,
    /// The program was not found or could not be run.
    Exec,
    /// The program, an argument or the working folder holds a NUL byte; nothing was started.
    Argument,
    /// The kernel domain could not be prepared or applied; the program did not run.
    Containment,
  };
  Step step = Step::Setup;
  common::IoError error;
};

/// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;

  /// The code, or 128 plus the signal number, as shells show it.
  int shown_code() const noexcept { return code ? *code : 128 + signal; }
};

/// A started child. Movable, not copyable.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  /// When not reaped yet: closes the job, kills the child and reaps it, on the blocking pool.
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  /// The pidfd (owned by the child object), readable once the child has exited.
  int pidfd() const noexcept { return pidfd_; }
  /// The parent's ends of the pipes asked for (close-on-exec, non-blocking), -1 otherwise; the
  /// caller takes ownership.
  int take_stdin() noexcept { return std::exchange(stdin_, -1); }
  int take_stdout() noexcept { return std::exchange(stdout_, -1); }
  int take_stderr() noexcept { return std::exchange(stderr_, -1); }
  /// The job the child was started in.
  ProcessJob& job() noexcept { return job_; }

  /// Completes once the child has exited, without reaping it: its pid (and session) stays
  /// reserved until reap(), so the job can be closed first. Runs on the awaiting coroutine's
  /// executor. Cancellable.
  boost::asio::awaitable<Expected<void, common::IoError>> wait_exited();
  /// Whether the child has exited (not waiting).
  bool has_exited() const noexcept;
  /// Sends SIGKILL to the child itself (nothing after it was reaped).
  void kill() noexcept;
  /// Closes the job: every process of the tree ends. Blocking (see ProcessJob::close).
  void close_job() noexcept { job_.close(); }
  /// Waits for the exit and reaps the child; blocking, so on the blocking pool unless
  /// has_exited() or wait_exited() said it has exited. Later calls give the same status.
  Expected<ExitStatus, common::IoError> reap();

 private:
  friend Expected<ChildProcess, SpawnError> spawn_process(SpawnOptions options, ProcessJob job);
  void release() noexcept;

  pid_t pid_ = 0;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::optional<ExitStatus> status_;
  ProcessJob job_;
  // Kept while the child may run: its temporary folder goes with the last holder.
  std::shared_ptr<const PreparedDomain> domain_;
};

/// The error for a start whose program, arguments or working folder hold a NUL byte, or nothing.
/// spawn_process refuses such a start; starters that do not go through it (the desktop's opener)
/// ask the same question.
std::optional<SpawnError> refuse_nul_argument(std::string_view program, const std::vector<std::string>& args,
                                              std::string_view cwd = {});

/// Starts a child in `job` (an empty job means uncontained, apart from its own session).
/// Blocking (fork, exec and the wait for exec): call it on the blocking pool.
Expected<ChildProcess, SpawnError> spawn_process(SpawnOptions options, ProcessJob job = {});

}  // namespace quorvel::platform
