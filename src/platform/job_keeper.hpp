#pragma once
// The job keeper: whatever ends this process (an orderly exit, a crash, SIGKILL, the OOM killer)
// ends every job it had open within moments, under both backends.
//
// The keeper is a small process forked first thing, before any thread starts. It holds one end
// of a socket pair; this process holds the other (close-on-exec, so no child keeps it), and the
// kernel closes it when this process ends, however it ends. Each job tells the keeper where it
// lives (its cgroup folder, or for the session backend the leader's pid, sent right after the
// fork) and when it was closed. When the keeper reads the end of the socket it kills every job
// it still knows (cgroup.kill, or the session), removes the folders and exits.
//
// Session jobs are also written down (the leader's pid and start time) in a file of the keeper's
// own, so that if the keeper dies with us, the next start still finds them. The records lie only
// where no contained program can write, since they decide what the next start kills: in the
// login manager's runtime folder below /run (quorvel-jobs-UID), or else in Quorvel's state folder
// (jobs); never in the temporary folder. sweep_left_jobs() ends what an earlier Quorvel of this
// user left behind (stale cgroup job folders and recorded sessions) before the first link. It
// ends only what it can prove was Quorvel's: a record names
// the boot it was written in (start times repeat from one boot to the next), and every child of
// a job carries the run's random mark in its environment (QUORVEL_JOB_MARK). The sweep ends a
// recorded leader's session only while that leader still runs (pid and start time agree), and
// otherwise the processes of this user that carry a gone run's mark, in any session (a child that
// called setsid is found too). What it cannot find: a process that started with an environment
// without the mark (a program that cleared or replaced it before exec), one of another user, and
// anything left in another boot. A keeper that cannot start is logged; jobs then still end with
// an orderly exit, and every start goes on as before.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorvel::platform {

/// Forks the keeper. Call it first thing in main, before any thread starts. A failure is kept and
/// logged by sweep_left_jobs(), once the log is ready; the program goes on without a keeper.
void start_job_keeper() noexcept;

/// Ends what an earlier Quorvel of this user left behind, under both backends: cgroup job folders
/// whose owner is gone, and the sessions a keeper recorded and could not end. Blocking (it may
/// wait up to about 2 seconds for killed members, and up to about a second a round for processes
/// in the middle of an exec): call it before the first link.
void sweep_left_jobs();

/// The keeper's pid, or 0 when it is not running (for tests).
pid_t job_keeper_pid() noexcept;

/// The environment variable that marks the children of this run's jobs.
inline constexpr std::string_view kJobMarkVariable = "QUORVEL_JOB_MARK";
/// This run's mark (random, made when the keeper starts), or empty without a keeper.
std::string_view job_mark() noexcept;

// What the jobs tell the keeper (process_job.cpp). Each is one message on the socket; without a
// keeper they do nothing.
/// A job in the cgroup `folder`, told before any child joins it.
void keeper_watch_cgroup(std::uint64_t key, const std::filesystem::path& folder) noexcept;
/// A job whose child (the session's leader) is `leader`, told right after the fork.
void keeper_watch_session(std::uint64_t key, pid_t leader) noexcept;
/// A cgroup job's child that joins the folder itself (no clone3 into it), told right after the fork.
void keeper_watch_child(std::uint64_t key, pid_t child) noexcept;
/// The job was closed: its processes were killed, and the keeper forgets it.
void keeper_forget(std::uint64_t key) noexcept;

}  // namespace quorvel::platform
