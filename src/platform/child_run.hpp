#pragma once
// The one runner for a child that runs to its end: shell_run's command, every git command and the
// version probes of system_info. It starts the child in a job of its own, reads both output pipes
// as tasks of their own beside the wait (so neither pipe can fill up and stop the child), keeps
// one time limit, ends the child's whole tree and reaps it. Each caller keeps its own texts, its
// limits and what it keeps of the output (the sinks).
//
// Whatever way the run ends, nothing of the tree is left: after the exit or the limit the job is
// closed (every process the child started ends, and the pipes they held close); a dropped run (a
// dropped call) drops the child, whose destructor closes the job, kills it and reaps it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "platform/spawn.hpp"

namespace quorvel::platform {

/// Takes the chunks read from one pipe, in order. Called on the awaiting coroutine's executor,
/// never after the run has returned.
using OutputSink = std::function<void(std::string_view)>;

struct ChildRun {
  /// The program, arguments, environment and folder. Standard output and error become pipes.
  SpawnOptions options;
  /// From the start until the child exits; past it the child and its tree are killed.
  std::chrono::milliseconds limit{0};
  /// How long the pipes may stay open once the child has ended and its job was closed (a
  /// descendant that escaped the job, or an uncontained one, may hold them for ever). None: what
  /// is left of `limit`.
  std::optional<std::chrono::milliseconds> drain_limit;
  /// The size of one read from a pipe.
  std::size_t read_size = 16384;
  OutputSink out;
  OutputSink err;
};

/// How a run that started ended.
struct ChildRunEnd {
  /// How the child ended; none when `limit` passed first (the tree was then killed).
  std::optional<ExitStatus> status;
  /// Both pipes reached their end (false: the drain limit stopped the reading).
  bool drained = true;
  /// A read error, not the end of the stream, ended a pipe; what was read before it was kept.
  bool read_failed = false;
  /// From just before the start until the pipes were done.
  std::chrono::steady_clock::duration elapsed{};
};

/// Why a run gave no end: the child did not start, or waiting for it failed (the tree is then
/// ended as the child is dropped).
struct ChildRunFailure {
  enum class Step { Start, Wait };
  Step step = Step::Start;
  /// For Start: the spawner's error; a start the blocking pool could not take is a Setup error.
  SpawnError start;
  /// For Wait: the system's error.
  common::IoError wait;
};

/// Runs one child to its end in a new job (contain_process); see the top of this file.
boost::asio::awaitable<Expected<ChildRunEnd, ChildRunFailure>> run_to_end(ChildRun run);

}  // namespace quorvel::platform
