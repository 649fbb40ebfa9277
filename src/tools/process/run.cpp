#include "tools/process/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <memory>

#include "common/runtime.hpp"
#include "common/utf.hpp"
#include "platform/spawn.hpp"
#include "tools/authorize.hpp"
#include "tools/process/authorize_command.hpp"
#include "tools/process/capture.hpp"
#include "tools/process/child_env.hpp"
#include "tools/process/run_answer.hpp"
#include "tools/process/working_folder.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::process {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kName = "shell_run";

// The two pipe readers of one command. They run as tasks of their own beside the wait, so that
// neither pipe can fill up and stop the child; `done` is cancelled when both have finished.
struct Readers {
  Readers(const asio::any_io_executor& executor, int out_fd, int err_fd)
      : out(executor, out_fd), err(executor, err_fd), done(executor, asio::steady_timer::time_point::max()) {}

  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  CapturedStream out_data;
  CapturedStream err_data;
  asio::steady_timer done;
  int pending = 2;

  /// Stops both readers where they are: what they kept stays.
  void stop() {
    boost::system::error_code ignored;
    out.close(ignored);
    err.close(ignored);
  }
};

asio::awaitable<void> capture_pipe(std::shared_ptr<Readers> readers, asio::posix::stream_descriptor& pipe,
                                   CapturedStream& into) {
  std::array<char, kPipeReadSize> buffer;
  for (;;) {
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), kNoThrow);
    if (n > 0) into.append(std::string_view(buffer.data(), n));
    // The end of the stream, a read error and a stop all end the stream with what was read.
    if (error) break;
  }
  if (--readers->pending == 0) readers->done.cancel();
}

// Waits for both readers, at most `limit`; true when both finished.
asio::awaitable<bool> join_readers(std::shared_ptr<Readers> readers, std::chrono::milliseconds limit) {
  if (readers->pending == 0) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (readers->done.async_wait(kNoThrow) || timer.async_wait(kNoThrow));
  co_return readers->pending == 0;
}

// Closes the readers when the call ends early (a dropped call), so no task outlives it for long.
struct ReadersGuard {
  std::shared_ptr<Readers> readers;
  ~ReadersGuard() {
    if (readers) readers->stop();
  }
};

}  // namespace

std::uint64_t clamp_timeout_secs(std::optional<std::uint64_t> asked) {
  return std::clamp<std::uint64_t>(asked.value_or(kDefaultTimeoutSecs), 1, kMaxTimeoutSecs);
}

asio::awaitable<ToolCallResult> shell_run_call(const ToolContext& context, json arguments) {
  auto args = parse_args<RunArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  std::string command(common::trim_white_space(args->command));
  if (command.empty()) co_return unexpected(ToolError::invalid_arguments("`command` is empty"));

  auto folder_job = [context, cwd = std::move(args->cwd)] { return working_folder(context, cwd); };
  auto resolving = run_blocking(std::move(folder_job));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  const policy::ResolvedPath folder = std::move(*resolved);

  auto asking = authorize_command(context, std::string(kName), command, folder, command_shell(args->shell));
  auto allowed = co_await std::move(asking);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  const std::uint64_t timeout_secs = clamp_timeout_secs(args->timeout_secs);
  ShellCommand shell = shell_command(args->shell.value_or(ShellKind::Sh), command);
  const std::string program = shell.program;

  platform::SpawnOptions options;
  options.program = std::move(shell.program);
  options.args = std::move(shell.args);
  options.environment = shell_run_environment();
  options.cwd = folder.path;
  const auto started_at = std::chrono::steady_clock::now();
  // The job is made before the child starts, and the child joins it before the shell runs.
  auto start = [options = std::move(options)]() mutable {
    return platform::spawn_process(std::move(options), platform::contain_process());
  };
  auto started = co_await common::run_blocking(std::move(start));
  if (!started) co_return unexpected(ToolError::message(started.error().message()));
  if (!*started) {
    const platform::SpawnError& error = started->error();
    if (error.step == platform::SpawnError::Step::WorkingFolder)
      co_return unexpected(ToolError::message(not_a_directory(folder)));
    co_return unexpected(ToolError::message(fmt::format("cannot start {}: {}", program, error.error.text())));
  }
  // Dropping the child (a dropped call) closes its job, kills it and reaps it.
  platform::ChildProcess child = std::move(**started);

  const auto executor = co_await asio::this_coro::executor;
  auto readers = std::make_shared<Readers>(executor, child.take_stdout(), child.take_stderr());
  ReadersGuard guard{readers};
  asio::co_spawn(executor, capture_pipe(readers, readers->out, readers->out_data), asio::detached);
  asio::co_spawn(executor, capture_pipe(readers, readers->err, readers->err_data), asio::detached);

  asio::steady_timer deadline(executor, std::chrono::seconds(timeout_secs));
  auto waited = co_await (child.wait_exited() || deadline.async_wait(kNoThrow));
  // An exit seen at the same moment as the deadline counts as an exit.
  const bool timed_out = waited.index() == 1 && !child.has_exited();
  if (waited.index() == 0 && !std::get<0>(waited)) {
    co_return unexpected(ToolError::message(fmt::format("the command failed: {}", std::get<0>(waited).error().text())));
  }

  // End the whole tree now: whatever the command left running goes, and the pipes it held close.
  // The job moves into the blocking job, which must not borrow from this frame: a dropped call
  // ends the frame while the job may still run.
  auto job = std::make_shared<platform::ProcessJob>(std::move(child.job()));
  auto close = [job] { job->close(); };
  auto closed = co_await common::run_blocking(std::move(close));
  (void)closed;
  if (timed_out) {
    child.kill();
    auto ended = co_await child.wait_exited();
    (void)ended;
  }
  const bool joined = co_await join_readers(readers, kReaderGrace);
  if (!joined) readers->stop();
  std::string out = finish_capture(readers->out_data);
  std::string err = finish_capture(readers->err_data);

  std::variant<Exited, TimedOut> ending = TimedOut{timeout_secs};
  if (!timed_out) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_at;
    auto status = child.reap();
    if (!status) co_return unexpected(ToolError::message(fmt::format("the command failed: {}", status.error().text())));
    ending = Exited{status->shown_code(), elapsed.count()};
  } else {
    auto reaped = child.reap();
    (void)reaped;
  }
  co_return ToolOutput{compose_run_answer(ending, out, err, context.max_output_bytes), {}, std::nullopt};
}

void shell_run_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Run command",
      .description =
          "Run a shell command to completion and return its exit code, stdout and stderr. Use it for builds, tests, "
          "linters and quick commands. For servers, watchers or interactive programs, use process_start instead. "
          "Read-only and development commands run directly; commands that delete, use the network or change the system "
          "need the user's approval.",
      .input_schema = std::make_shared<const json>(input_schema_for<RunArgs>()),
      .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = true},
      .handler = &shell_run_call,
  });
}

}  // namespace quorvel::tools::process
