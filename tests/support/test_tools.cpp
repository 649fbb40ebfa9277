/*
 * Builds the tool registry that link tests run against, plus the probe bookkeeping those tools
 * report to. Each tool goes through one helper that fills in its definition and calls the probe's
 * on_call hook before the tool's own work. Only the wait tool calls start and stop, so the probe's
 * counts cover wait calls alone, kept consistent across threads by the probe's mutex.
 */
#include "support/test_tools.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace quorvel::test {

namespace asio = boost::asio;
using nlohmann::json;
using tools::ToolCallResult;
using tools::ToolContext;
using tools::ToolError;
using tools::ToolOutput;

void ToolProbe::start(const std::string& tag) {
  std::lock_guard lock(mutex);
  started_.push_back(tag);
  // Pre-increments running_ and keeps the highest count seen: with one call running, a second
  // start makes both running_ and most_running_ 2, and most_running_ stays 2 after both stop.
  most_running_ = std::max(most_running_, ++running_);
}

void ToolProbe::stop(const std::string& tag, bool completed) {
  std::lock_guard lock(mutex);
  --running_;
  // A cancelled call lowers the count but is not listed, so finished() holds only waits that
  // reached their end.
  if (completed) finished_.push_back(tag);
}

bool ToolProbe::wait_until_idle(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms through running(), which takes the lock each time; with a zero limit the
  // answer is true only if nothing runs at the first check.
  while (running() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

std::string_view outcome_word(tools::ApprovalOutcome outcome) {
  switch (outcome) {
    case tools::ApprovalOutcome::Approved: return "Approved";
    case tools::ApprovalOutcome::Rejected: return "Rejected";
    case tools::ApprovalOutcome::TimedOut: return "TimedOut";
    case tools::ApprovalOutcome::Unavailable: return "Unavailable";
  }
  // Reached only for a value outside the four named outcomes.
  return "?";
}

asio::awaitable<ToolCallResult> wait_tool(std::shared_ptr<ToolProbe> probe, json arguments) {
  // A missing tag becomes the empty string and a missing ms becomes 0, so the timer expires at
  // once.
  const std::string tag = arguments.value("tag", "");
  const auto ms = arguments.value("ms", 0);
  probe->start(tag);
  // Counts the call as stopped however it ends (a cancellation throws out of the wait).
  struct Running {
    ToolProbe& probe;
    const std::string& tag;
    bool completed = false;
    ~Running() { probe.stop(tag, completed); }
  } running{*probe, tag};
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::milliseconds(ms));
  // A cancelled wait throws here, leaving completed false when the guard's destructor reports the
  // stop.
  co_await timer.async_wait(asio::use_awaitable);
  running.completed = true;
  co_return ToolOutput{tag, {}, std::nullopt};
}

tools::ToolDefinition tool(std::string name, std::shared_ptr<ToolProbe> probe,
                           std::function<asio::awaitable<ToolCallResult>(const ToolContext&, json)> work,
                           bool at_once = false) {
  tools::ToolDefinition definition;
  definition.answers_at_once = at_once;
  definition.name = name;
  definition.title = "Test tool " + name;
  definition.description = "A tool for link tests.";
  definition.input_schema = std::make_shared<const json>(json{{"type", "object"}});
  // on_call runs when the handler is called, before the awaitable returned by work is awaited.
  definition.handler = [probe, name, work = std::move(work)](const ToolContext& context, json arguments) {
    if (probe->on_call) probe->on_call(name);
    return work(context, std::move(arguments));
  };
  return definition;
}

}  // namespace

std::shared_ptr<const tools::ToolRegistry> make_test_tools(std::shared_ptr<ToolProbe> probe) {
  auto registry = std::make_shared<tools::ToolRegistry>();
  // echo and fail answer at once: the link serves them in its reader; the others are tasks.
  registry->insert(tool(
      "echo", probe,
      [](const ToolContext&, json arguments) -> asio::awaitable<ToolCallResult> {
        co_return ToolOutput{arguments.dump(), {}, std::nullopt};
      },
      true));
  registry->insert(tool(
      "fail", probe,
      [](const ToolContext&, json) -> asio::awaitable<ToolCallResult> {
        co_return quorvel::unexpected(ToolError::message("the test tool failed"));
      },
      true));
  registry->insert(tool(
      "wait", probe, [probe](const ToolContext&, json arguments) { return wait_tool(probe, std::move(arguments)); }));
  registry->insert(tool("big", probe, [](const ToolContext&, json arguments) -> asio::awaitable<ToolCallResult> {
    // A missing bytes gives an empty answer.
    co_return ToolOutput{std::string(arguments.value("bytes", std::size_t{0}), 'x'), {}, std::nullopt};
  }));
  registry->insert(tool("approve", probe, [](const ToolContext& context, json) -> asio::awaitable<ToolCallResult> {
    auto asking = context.approver->request_approval({"approve", "test action", tools::Risk::Write});
    const tools::ApprovalOutcome outcome = co_await std::move(asking);
    co_return ToolOutput{std::string(outcome_word(outcome)), {}, std::nullopt};
  }));
  registry->insert(tool("throw", probe, [](const ToolContext&, json) -> asio::awaitable<ToolCallResult> {
    throw std::runtime_error("boom");
    // The co_return makes the lambda a coroutine, so the exception comes out of its body when the
    // call is awaited, not from the handler call that creates it.
    co_return ToolOutput{};
  }));
  return registry;
}

}  // namespace quorvel::test
