#include "agent/tool_call.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>

#include "agent/strands.hpp"
#include "common/log.hpp"

namespace quorvel::agent {

namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::link";

/// The "tool call" event, written when this goes out of scope.
struct CallLog {
  const std::string& tool;
  bool ok;
  std::uint64_t elapsed_ms;

  ~CallLog() { log::info(kTarget, "tool call", {{"tool", tool}, {"ok", ok}, {"elapsed_ms", elapsed_ms}}); }
};

/// Whether the running coroutine was cancelled (used with co_await, it needs no frame of its own).
bool was_cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

/// Runs the tool for the call; every failure becomes an error result. Nothing when the call was
/// cancelled meanwhile.
asio::awaitable<std::optional<tools::ToolResult>> call_tool(const LinkConfig& config, DispatchedCall& call) {
  if (call.refusal) co_return tools::to_result(*call.refusal);
  std::optional<tools::ToolCallResult> outcome;
  std::string failure;
  try {
    auto running = call.tool->handler(config.context, std::move(call.call.arguments));
    tools::ToolCallResult answered = co_await std::move(running);
    outcome.emplace(std::move(answered));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!outcome) {
    // Cancellation surfaces as an exception at the tool's wait; any other exception is the
    // tool's failure and still gets an answer.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool stop = was_cancelled(state);
    if (stop) co_return std::nullopt;
    co_return tools::to_result(tools::ToolError::message(fmt::format("the tool failed: {}", failure)));
  }
  if (!*outcome) co_return tools::to_result(outcome->error());
  co_return tools::to_result(std::move(**outcome));
}

}  // namespace

asio::awaitable<void> serve_tool_call(DispatchedCall call, std::shared_ptr<const LinkConfig> config,
                                      std::shared_ptr<OutgoingSender> outgoing, common::SemaphorePermit slot) {
  const auto started = std::chrono::steady_clock::now();
  auto calling = call_tool(*config, call);
  std::optional<tools::ToolResult> result = co_await std::move(calling);
  if (!result) co_return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Logged on the way out, once the result is sent or queued (or dropped): writing the log line does not
  // delay the answer.
  const CallLog logged{call.call.name, !result->is_error, static_cast<std::uint64_t>(elapsed.count())};
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool stop = was_cancelled(state);
  if (stop) co_return;
  AgentMessage message = ToolResultMessage{call.call.call_id, std::move(*result)};
  // False when the session has ended: the result is then dropped. The slot is held until here.
  auto sending = outgoing->send(std::move(message));
  co_await std::move(sending);
  slot.release();
}

asio::awaitable<void> run_tool_call(DispatchedCall call, std::shared_ptr<const LinkConfig> config,
                                    std::shared_ptr<OutgoingSender> outgoing,
                                    std::shared_ptr<common::Semaphore> slots) {
  common::SemaphorePermit slot = co_await slots->acquire();
  // The tool runs beside the session and the other calls, on a strand of its own (a new one is
  // free, so the tool starts right here, in the order the slots were granted); this task waits
  // for it and passes a cancellation on to it.
  auto executor = co_await asio::this_coro::executor;
  auto serve = asio::co_spawn(new_strand(executor),
                              serve_tool_call(std::move(call), std::move(config), std::move(outgoing), std::move(slot)),
                              asio::use_awaitable);
  co_await std::move(serve);
}

}  // namespace quorvel::agent
