#include "tools/process/session_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/utf.hpp"
#include "tools/output_limits.hpp"
#include "tools/process/strip_escapes.hpp"

namespace quorvel::tools::process {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRenderingReserve = 256;

// Sleeps until the output's wake-up fires or `limit` has passed, whichever comes first.
asio::awaitable<void> sleep_or_wake(SessionOutput::Wake& wake, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (wake.changed() || timer.async_wait(asio::use_awaitable));
}

}  // namespace

std::string clean_terminal_output(std::string_view bytes) { return common::utf8_lossy(strip_escape_sequences(bytes)); }

asio::awaitable<OutputChunk> wait_for_output(std::shared_ptr<TerminalSession> session, const re2::RE2* pattern,
                                             std::chrono::milliseconds wait) {
  const SessionOutput& output = session->output();
  const std::uint64_t start = session->cursor();
  const Clock::time_point deadline = Clock::now() + wait;
  std::uint64_t seen = start;
  Clock::time_point last_growth = Clock::now();
  std::optional<Clock::time_point> exited_at;
  std::optional<Clock::time_point> eof_at;
  SessionOutput::Wake wake = output.subscribe();
  for (;;) {
    // Register before looking, so output that arrives between the look and the sleep still wakes us.
    wake.mark_seen();
    const SessionOutput::State state = output.state();
    const Clock::time_point now = Clock::now();
    if (state.end != seen) {
      seen = state.end;
      last_growth = now;
    }
    if (now >= deadline) break;
    if (state.eof) {
      // The output ends as the program's last holder of the terminal closes it, a moment before
      // its exit can be seen: wait briefly for that, so the answer holds the exit status.
      if (!eof_at) eof_at = now;
      if (!session->status().is_running() || now - *eof_at >= kExitAfterEnd) break;
      co_await sleep_or_wake(wake, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(5)));
      continue;
    }
    Clock::duration sleep = deadline - now;
    if (exited_at || !session->status().is_running()) {
      // The program has ended. Its last output may still be on its way through the terminal:
      // give the reader a moment (within the deadline) to reach the end of the output.
      if (!exited_at) exited_at = now;
      const Clock::duration left = *exited_at + kExitGrace - now;
      if (left <= Clock::duration::zero()) break;
      sleep = std::min(sleep, left);
    } else if (pattern != nullptr) {
      // The pattern is tried on everything since the cursor, cleaned, so colours cannot split it.
      const std::string text = clean_terminal_output(output.read_since(start).bytes);
      if (re2::RE2::PartialMatch(text, *pattern)) break;
    } else if (state.end > start) {
      const Clock::duration quiet_left = kQuietTime - (now - last_growth);
      if (quiet_left <= Clock::duration::zero()) break;
      sleep = std::min(sleep, quiet_left);
    }
    co_await sleep_or_wake(wake, sleep);
  }
  SessionOutput::Since since = output.read_since(start);
  session->set_cursor(since.end);
  OutputChunk chunk;
  chunk.text = clean_terminal_output(since.bytes);
  chunk.status = session->status();
  chunk.skipped = since.skipped;
  co_return chunk;
}

std::string format_session_output(const OutputChunk& chunk, const TerminalSession& session, std::size_t limit) {
  std::string text;
  if (chunk.skipped != 0) text = fmt::format("[{} earlier bytes were discarded]\n", chunk.skipped);
  const std::string_view kept = common::trim_white_space_end(chunk.text);
  if (kept.empty()) {
    text.append("(no new output)");
  } else {
    text.append(truncate_output(kept, limit > kRenderingReserve ? limit - kRenderingReserve : 0));
  }
  fmt::format_to(std::back_inserter(text), "\n\n[session {} {}]", session.id, chunk.status.text());
  return text;
}

Expected<std::unique_ptr<re2::RE2>, ToolError> compile_wait_pattern(const std::optional<std::string>& pattern) {
  if (!pattern) return nullptr;
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_unique<re2::RE2>(*pattern, options);
  if (!compiled->ok()) {
    return unexpected(ToolError::invalid_arguments(fmt::format("invalid `wait_for` pattern: {}", compiled->error())));
  }
  return compiled;
}

std::chrono::milliseconds wait_duration(std::optional<std::uint64_t> seconds, std::uint64_t default_seconds) {
  return std::chrono::seconds(std::min(seconds.value_or(default_seconds), kMaxWaitSeconds));
}

}  // namespace quorvel::tools::process
