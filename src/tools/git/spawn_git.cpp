#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include "common/runtime.hpp"
#include "platform/environment.hpp"
#include "platform/spawn.hpp"
#include "tools/git/runner.hpp"
#include "tools/process/child_env.hpp"

namespace quorvel::tools::git {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 65536;

// The two pipe readers of one run, as tasks of their own beside the wait so that neither pipe
// can fill up and stop git; `done` is cancelled once both reached their end.
struct Readers {
  Readers(const asio::any_io_executor& executor, int out_fd, int err_fd, GitCapture out_capture)
      : out(executor, out_fd),
        err(executor, err_fd),
        out_data(std::move(out_capture)),
        done(executor, asio::steady_timer::time_point::max()) {}

  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  GitCapture out_data;
  GitCapture err_data = GitCapture::whole();
  asio::steady_timer done;
  int pending = 2;
  bool read_failed = false;

  void stop() {
    boost::system::error_code ignored;
    out.close(ignored);
    err.close(ignored);
  }
};

asio::awaitable<void> capture_pipe(std::shared_ptr<Readers> readers, asio::posix::stream_descriptor& pipe,
                                   GitCapture& into) {
  std::array<char, kReadSize> buffer;
  for (;;) {
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), kNoThrow);
    // Past a cap the bytes are dropped, but the pipe is still drained so that git can finish.
    if (n > 0) into.append(std::string_view(buffer.data(), n));
    if (error) {
      if (error != asio::error::eof && error != asio::error::operation_aborted) readers->read_failed = true;
      break;
    }
  }
  if (--readers->pending == 0) readers->done.cancel();
}

// Closes the readers when the run ends early (a dropped call), so no task outlives it for long.
struct ReadersGuard {
  std::shared_ptr<Readers> readers;
  ~ReadersGuard() {
    if (readers) readers->stop();
  }
};

std::string start_failure_text(const platform::SpawnError& error) {
  if (error.step == platform::SpawnError::Step::Exec && error.error.code() == ENOENT) return "program not found";
  return error.error.text();
}

}  // namespace

asio::awaitable<Expected<GitExit, GitRunFailure>> spawn_git(GitRun run) {
  platform::SpawnOptions options;
  options.program = "git";
  options.args = {"-C", run.dir.string()};
  options.args.insert(options.args.end(), run.args.begin(), run.args.end());
  options.environment = platform::Environment::current();
  for (const auto& [name, value] : run.environment) options.environment.set(name, value);
  for (const auto& [key, value] : run.config) process::add_git_config(options.environment, key, value);

  // The job is made before git starts and git joins it before it runs, so whatever git starts
  // (filters, hooks, helpers) is ended with it.
  auto start = [options = std::move(options)]() mutable {
    return platform::spawn_process(std::move(options), platform::contain_process());
  };
  auto starting = common::run_blocking(std::move(start));
  auto started = co_await std::move(starting);
  if (!started) co_return unexpected(GitRunFailure{GitRunFailure::Kind::Start, started.error().message()});
  if (!*started) co_return unexpected(GitRunFailure{GitRunFailure::Kind::Start, start_failure_text(started->error())});
  // Dropping the child (a dropped call) closes its job, kills it and reaps it.
  platform::ChildProcess child = std::move(**started);

  const auto executor = co_await asio::this_coro::executor;
  auto readers = std::make_shared<Readers>(executor, child.take_stdout(), child.take_stderr(), std::move(run.out));
  ReadersGuard guard{readers};
  asio::co_spawn(executor, capture_pipe(readers, readers->out, readers->out_data), asio::detached);
  asio::co_spawn(executor, capture_pipe(readers, readers->err, readers->err_data), asio::detached);

  // One limit for the exit and both pipes' ends together.
  asio::steady_timer deadline(executor, run.limit);
  auto exit_or_limit = child.wait_exited() || deadline.async_wait(kNoThrow);
  auto waited = co_await std::move(exit_or_limit);
  bool timed_out = waited.index() == 1 && !child.has_exited();
  if (waited.index() == 0 && !std::get<0>(waited)) {
    co_return unexpected(GitRunFailure{GitRunFailure::Kind::Start, std::get<0>(waited).error().text()});
  }
  if (!timed_out && readers->pending > 0) {
    // git has exited; something it started may still hold a pipe open.
    auto ends_or_limit = readers->done.async_wait(kNoThrow) || deadline.async_wait(kNoThrow);
    auto joined = co_await std::move(ends_or_limit);
    timed_out = joined.index() == 1 && readers->pending > 0;
  }

  // End the whole tree: on time-out git and its children, otherwise whatever git left behind.
  auto job = std::make_shared<platform::ProcessJob>(std::move(child.job()));
  auto close = [job] { job->close(); };
  auto closing = common::run_blocking(std::move(close));
  auto closed = co_await std::move(closing);
  (void)closed;
  if (timed_out) {
    readers->stop();
    child.kill();
    auto ending = child.wait_exited();
    auto ended = co_await std::move(ending);
    (void)ended;
    auto reaped = child.reap();
    (void)reaped;
    co_return unexpected(GitRunFailure{GitRunFailure::Kind::TimedOut, {}});
  }
  auto status = child.reap();
  if (!status) co_return unexpected(GitRunFailure{GitRunFailure::Kind::Start, status.error().text()});
  if (readers->read_failed)
    co_return unexpected(GitRunFailure{GitRunFailure::Kind::Start, "reading its output failed"});
  if (readers->out_data.overflowed() || readers->err_data.overflowed()) {
    co_return unexpected(GitRunFailure{GitRunFailure::Kind::TooLarge, {}});
  }
  GitExit exit;
  exit.code = status->code.value_or(-1);
  exit.output.out = readers->out_data.finish();
  exit.output.err = readers->err_data.finish();
  co_return exit;
}

}  // namespace quorvel::tools::git
