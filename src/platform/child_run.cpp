#include "platform/child_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime.hpp"

namespace quorvel::platform {

namespace asio = boost::asio;

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The two pipe readers of one run. They run as tasks of their own on the run's executor (the
// call's strand), so their counters need no lock; `done` is cancelled once both have finished.
struct Readers {
  Readers(const asio::any_io_executor& executor, int out_fd, int err_fd, OutputSink out_sink, OutputSink err_sink)
      : out(executor, out_fd),
        err(executor, err_fd),
        out_sink(std::move(out_sink)),
        err_sink(std::move(err_sink)),
        done(executor, asio::steady_timer::time_point::max()) {}

  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  OutputSink out_sink;
  OutputSink err_sink;
  asio::steady_timer done;
  int pending = 2;
  bool read_failed = false;
  // Set when the run stops reading: a read already completed but not yet handled must not reach
  // a sink whose owner has moved on.
  bool stopped = false;

  /// Stops both readers where they are: what the sinks took stays.
  void stop() {
    stopped = true;
    boost::system::error_code ignored;
    out.close(ignored);
    err.close(ignored);
  }
};

asio::awaitable<void> read_pipe(std::shared_ptr<Readers> readers, bool standard_error, std::size_t read_size) {
  asio::posix::stream_descriptor& pipe = standard_error ? readers->err : readers->out;
  std::vector<char> buffer(read_size);
  for (;;) {
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), kNoThrow);
    if (readers->stopped) break;
    // Past a caller's cap the bytes are dropped by its sink, but the pipe is still drained so
    // that the child can finish.
    if (n > 0) {
      const std::string_view chunk(buffer.data(), n);
      if (standard_error) {
        if (readers->err_sink) readers->err_sink(chunk);
      } else if (readers->out_sink) {
        readers->out_sink(chunk);
      }
    }
    if (error) {
      if (error != asio::error::eof && error != asio::error::operation_aborted) readers->read_failed = true;
      break;
    }
  }
  if (--readers->pending == 0) readers->done.cancel();
}

// Waits for both readers, at most `limit`; true when both finished.
asio::awaitable<bool> join_readers(std::shared_ptr<Readers> readers, std::chrono::steady_clock::duration limit) {
  if (readers->pending == 0) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto done_or_limit = readers->done.async_wait(kNoThrow) || timer.async_wait(kNoThrow);
  co_await std::move(done_or_limit);
  co_return readers->pending == 0;
}

// Stops the readers when the run ends early (a dropped call), so no task outlives it for long.
struct ReadersGuard {
  std::shared_ptr<Readers> readers;
  ~ReadersGuard() {
    if (readers) readers->stop();
  }
};

}  // namespace

asio::awaitable<Expected<ChildRunEnd, ChildRunFailure>> run_to_end(ChildRun run) {
  run.options.stdout_to = Stdio::pipe();
  run.options.stderr_to = Stdio::pipe();
  const auto started_at = std::chrono::steady_clock::now();
  // The job is made before the child starts, and the child joins it before its program runs.
  auto start = [options = std::move(run.options)]() mutable {
    return spawn_process(std::move(options), contain_process());
  };
  auto starting = common::run_blocking(std::move(start));
  auto started = co_await std::move(starting);
  if (!started) {
    co_return unexpected(
        ChildRunFailure{ChildRunFailure::Step::Start,
                        SpawnError{SpawnError::Step::Setup, common::IoError::from_kind(started.error().message())},
                        {}});
  }
  if (!*started) co_return unexpected(ChildRunFailure{ChildRunFailure::Step::Start, started->error(), {}});
  // Dropping the child (a dropped run) closes its job, kills it and reaps it.
  ChildProcess child = std::move(**started);

  const auto executor = co_await asio::this_coro::executor;
  auto readers = std::make_shared<Readers>(executor, child.take_stdout(), child.take_stderr(), std::move(run.out),
                                           std::move(run.err));
  ReadersGuard guard{readers};
  asio::co_spawn(executor, read_pipe(readers, false, run.read_size), asio::detached);
  asio::co_spawn(executor, read_pipe(readers, true, run.read_size), asio::detached);

  asio::steady_timer deadline(executor, run.limit);
  auto exit_or_limit = child.wait_exited() || deadline.async_wait(kNoThrow);
  auto waited = co_await std::move(exit_or_limit);
  // An exit seen at the same moment as the limit counts as an exit.
  const bool timed_out = waited.index() == 1 && !child.has_exited();
  if (waited.index() == 0 && !std::get<0>(waited)) {
    co_return unexpected(ChildRunFailure{ChildRunFailure::Step::Wait, {}, std::get<0>(waited).error()});
  }

  // End the whole tree now: whatever the child left running goes, and the pipes it held close.
  // The job moves into the blocking job, which must not borrow from this frame: a dropped run
  // ends the frame while the job may still run.
  auto job = std::make_shared<ProcessJob>(std::move(child.job()));
  auto close = [job] { job->close(); };
  auto closing = common::run_blocking(std::move(close));
  auto closed = co_await std::move(closing);
  (void)closed;
  if (timed_out) {
    child.kill();
    auto ending = child.wait_exited();
    auto ended = co_await std::move(ending);
    (void)ended;
  }

  std::chrono::steady_clock::duration drain = deadline.expiry() - std::chrono::steady_clock::now();
  if (run.drain_limit) drain = *run.drain_limit;
  if (drain < std::chrono::steady_clock::duration::zero()) drain = std::chrono::steady_clock::duration::zero();
  auto joining = join_readers(readers, drain);
  const bool drained = co_await std::move(joining);
  readers->stop();

  ChildRunEnd end;
  end.drained = drained;
  end.read_failed = readers->read_failed;
  end.elapsed = std::chrono::steady_clock::now() - started_at;
  auto status = child.reap();
  if (!timed_out) {
    if (!status) co_return unexpected(ChildRunFailure{ChildRunFailure::Step::Wait, {}, status.error()});
    end.status = *status;
  }
  co_return end;
}

}  // namespace quorvel::platform
