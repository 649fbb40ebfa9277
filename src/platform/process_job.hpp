#pragma once
// Containment: a job holds one child and everything it starts, so that the whole tree can be
// ended at once. Two backends:
//  - a cgroup v2 job, where this process's own cgroup (found through /proc/self/mountinfo and the
//    `0::` line of /proc/self/cgroup, so hybrid layouts work too) lets us make a folder below it.
//    The child joins the folder before it runs its program, so nothing it starts can escape;
//    closing writes `cgroup.kill`, which ends every member, even one that called setsid itself.
//  - otherwise the child's session: the child calls setsid, and closing kills every process of
//    that session id. Documented limit: a descendant that calls setsid itself leaves the session
//    and is not reached.
// When the cgroup path fails, the warning is logged once per process (target
// quorvel_tools::process::containment) and the job falls back to the session backend.
//
// Linux, unlike Windows, does not end a job when its owner exits. Two things give the same
// promise here: every live job is on a process-wide list that the program's exit closes
// (close_all_jobs(), after which no new job starts a child), and the job keeper (job_keeper.hpp),
// a small process that learns of every job and ends them all when this process ends, however it
// ends.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::platform {

enum class JobBackend {
  /// A cgroup when one can be made, else the session.
  Automatic,
  /// The session, even where a cgroup could be made (for tests and for callers that know better).
  Session,
};

class ProcessJob {
 public:
  /// An empty job that holds nothing (closing it does nothing).
  ProcessJob() = default;
  ProcessJob(ProcessJob&&) noexcept = default;
  ProcessJob& operator=(ProcessJob&& other) noexcept;
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;
  /// Closes the job.
  ~ProcessJob();

  /// Ends every process still in the job, then releases it; later calls do nothing. Blocks for
  /// the kill (a /proc scan, or cgroup.kill and the removal of the folder, waiting up to about
  /// 2 seconds for the members to exit): call it on the blocking pool. Never fails; a failure
  /// to remove the folder leaves it to remove_stale_jobs() of a later run.
  /// The session backend identifies members by the leader's pid: close the job before the
  /// leader is reaped, or another process could take its pid.
  void close() noexcept;

  /// True while the job holds a cgroup (it may fall back to the session later, see below).
  bool uses_cgroup() const noexcept;
  /// True for a job made by contain_process (open or closed), false for an empty one.
  bool valid() const noexcept { return state_ != nullptr; }
  /// True for a job made by contain_process and not closed yet.
  bool open() const noexcept;

  // The spawner's side. A start holds the job from just before the fork until the child's place
  // is known, so that a close under way (or close_all_jobs()) waits for the start and then ends
  // its child: no start can place a child in a job after the job was closed.
  struct StartPlace {
    /// The open folder of the job's cgroup (for clone3's CLONE_INTO_CGROUP), or -1.
    int cgroup_dir_fd = -1;
    /// The open `cgroup.procs` of the job's cgroup (writing "0" to it moves the writer in), or -1.
    int cgroup_procs_fd = -1;
  };
  /// Begins a start and holds the job until end_start(). Fails when the job is closed already
  /// (after close_all_jobs() every job made is). An empty job always begins and holds nothing.
  Expected<StartPlace, common::IoError> begin_start() noexcept;
  /// Right after the fork, while the start holds the job: the keeper learns the child's pid at
  /// once, so that a death of this process from now on ends the child too. `in_cgroup`: the
  /// child was born inside the job's cgroup (else it joins it itself, a moment later).
  void child_forked(pid_t pid, bool in_cgroup) noexcept;
  /// Ends the start and records the child: its pid is the session the session backend kills.
  /// When the child could not join the cgroup (`joined` false) the job drops its cgroup, logs
  /// the assignment warning once, and goes on as a session job.
  void end_start(pid_t leader, bool joined) noexcept;

  struct State;

 private:
  friend ProcessJob contain_process(JobBackend backend);
  std::shared_ptr<State> state_;
};

/// A new job for the next child, before it starts: the spawner places the child in it. Never
/// fails: without a usable cgroup the job uses the child's session.
ProcessJob contain_process(JobBackend backend = JobBackend::Automatic);

/// What contain_process(Automatic) does from now on, process-wide: Automatic (the default), or
/// Session to use the session backend everywhere (tests of code that makes its own jobs).
void set_default_job_backend(JobBackend backend) noexcept;

/// Closes every job still open in this process, and every job made from now on is born closed,
/// so that a start still under way when the program quits leaves nothing. Called once when the
/// program exits.
void close_all_jobs() noexcept;

/// Test hook: jobs made after close_all_jobs() are open again.
void allow_jobs_again_for_testing() noexcept;

// The kills the keeper shares with the jobs themselves.
/// Kills every process of the cgroup folder (cgroup.kill, or one by one on old kernels).
void kill_cgroup_members(const std::filesystem::path& folder);
/// Removes the folders once their members have exited, waiting at most about 2 seconds in all.
void remove_cgroup_folders(const std::vector<std::filesystem::path>& folders);
/// Kills every live process whose session is one of `sessions`, round after round until none is
/// left or the rounds run out (zombies do not count).
void kill_sessions(const std::vector<pid_t>& sessions);

/// How many jobs are open now (for tests).
std::size_t open_job_count() noexcept;

/// The folder below which cgroup jobs are made (this process's own cgroup), or nothing when no
/// cgroup v2 hierarchy is mounted or the `0::` line is missing. Found once.
const std::optional<std::filesystem::path>& job_cgroup_parent();

/// Removes the job folders left below `parent` by Quorvel processes that no longer run (their
/// members are killed first). Runs by itself before the first cgroup job of a process.
void remove_stale_jobs(const std::filesystem::path& parent);

/// The name of a job folder (`quorvel-job-{pid}-{start time}-{sequence}`): the owner's pid and
/// start time tell a stale folder from a live owner's, whatever the pid's reuse.
std::string job_folder_name(pid_t owner, unsigned long long start_time, unsigned long long sequence);

/// The pid's start time in clock ticks since boot (field 22 of /proc/PID/stat), or nothing.
std::optional<unsigned long long> process_start_time(pid_t pid);

/// Whether the process is gone for good: no such pid, or a zombie (state Z or X) that only
/// waits to be reaped. PID 1 of some machines never reaps orphans, so a zombie counts as gone.
bool process_gone(pid_t pid);

/// A process's strings as its last exec set them: /proc/PID/cmdline or /proc/PID/environ.
enum class ProcessStrings { arguments, environment };

/// The process's arguments or environment (at most `limit` bytes), or none when they cannot be
/// read (another user's process, one that is not dumpable, a kernel thread), when the process is
/// gone, a zombie or exiting, or when it is still in the middle of an exec at `deadline`. While a
/// process execs, both files read empty until the kernel has laid out the new program's stack: an
/// empty read is taken as the answer only once /proc/PID/stat shows the strings laid out (the end
/// of the environment set) and empty, on several reads in a row; otherwise it is read again until
/// the deadline. A caller that reads many processes gives them all one deadline, so that the wait
/// for execs is bounded in all, not per process.
/// Deciding by the answer is the caller's business: a process is pinned by a pidfd before it is
/// acted on, since its pid may be another's by the time the answer comes.
std::optional<std::string> read_process_strings(pid_t pid, ProcessStrings which, std::size_t limit,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel::platform
