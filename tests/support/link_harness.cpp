/*
 * Drives an agent link or session against a test relay from a test thread. A fixture holds a fresh
 * device key, a tool registry and approvals, and turns them into a link configuration. The run
 * objects spawn run_link or run_session on the runtime, each with a status channel and a shutdown
 * channel. A watcher coroutine copies every status into mutex-guarded state that test threads wait
 * on. On destruction a run stops its coroutine if it is still going, waits for it, and then waits
 * for the status stream to close. The free functions build relay messages and pick replies out of
 * received traffic.
 */
#include "support/link_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace quorvel::test {

using agent::LinkStatus;

LogWatch::LogWatch() : mark_(test::LogCapture::instance().mark()) {}

// A match needs " target: message" followed by a space or the end of the line: message "link up"
// matches "… agent: link up peer=x" but not "… agent: link upgraded".
std::vector<std::string> LogWatch::events(std::string_view target, std::string_view message) const {
  const std::string head = " " + std::string(target) + ": " + std::string(message);
  std::vector<std::string> found;
  for (auto& line : test::LogCapture::instance().lines_since(mark_)) {
    const std::size_t at = line.find(head);
    if (at == std::string::npos) continue;
    const std::size_t after = at + head.size();
    if (after == line.size() || line[after] == ' ') found.push_back(std::move(line));
  }
  return found;
}

// Polls every 5 ms; at the deadline it returns whatever it found, possibly fewer than count, so
// callers must check the size.
std::vector<std::string> LogWatch::wait_for(std::string_view target, std::string_view message, std::size_t count,
                                            std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto found = events(target, message);
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(5ms);
  }
}

// Backoff stays between 20 and 200 ms, so reconnects happen quickly, while the handshake and idle
// limits are several seconds long.
agent::LinkTimings test_timings() {
  agent::LinkTimings timings;
  timings.handshake_step = 5s;
  timings.idle_limit = 10s;
  timings.backoff_base = 20ms;
  timings.backoff_max = 200ms;
  timings.long_session = 30s;
  return timings;
}

LinkFixture::LinkFixture(const test::TestRelay& relay, std::string id)
    : relay_url(relay.base_url()), root_pem(relay.root_pem()), device_id(std::move(id)) {
  auto generated = agent::DeviceKey::generate();
  // Throws rather than leaving key empty, since config() dereferences it.
  if (!generated) throw std::runtime_error("cannot generate a device key");
  key = std::make_shared<agent::DeviceKey>(generated->key);
  registry = make_test_tools(probe);
  approvals = std::make_shared<agent::Approvals>(nullptr);
}

// Throws when the relay URL does not parse; each call builds a fresh tool context with an empty
// policy snapshot.
agent::LinkConfig LinkFixture::config() const {
  auto relay = common::Url::parse(relay_url);
  if (!relay) throw std::runtime_error("the test relay's address does not parse");
  tools::ToolContext context;
  context.policy = std::make_shared<const tools::PolicySnapshot>();
  context.approver = approvals;
  agent::LinkConfig config{.relay = *relay,
                           .device_id = device_id,
                           .device_key = *key,
                           .registry = registry,
                           .tools = tools::describe(*registry),
                           .approvals = approvals,
                           .context = context,
                           .timings = timings,
                           .trust = {},
                           .random_byte = {}};
  // An empty PEM adds no trust root, so the default roots stand.
  if (!root_pem.empty()) config.trust.extra_roots_pem.push_back(root_pem);
  return config;
}

struct StatusLog::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<LinkStatus> seen;
  bool closed = false;
};

namespace {

asio::awaitable<void> watch(std::shared_ptr<StatusLog::State> state, agent::LinkStatusReceiver receiver) {
  for (;;) {
    // false means the sender is gone: the log is marked closed so that wait_closed returns, and
    // the coroutine ends.
    const bool changed = co_await receiver.changed();
    if (!changed) {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      state->changed.notify_all();
      co_return;
    }
    LinkStatus status = receiver.get();
    std::lock_guard lock(state->mutex);
    state->seen.push_back(std::move(status));
    state->changed.notify_all();
  }
}

}  // namespace

StatusLog::StatusLog(common::Runtime& runtime, agent::LinkStatusReceiver receiver) : state_(std::make_shared<State>()) {
  // The watcher runs on a strand of its own, so its steps never run concurrently with each other.
  asio::co_spawn(asio::make_strand(runtime.context()), watch(state_, std::move(receiver)), asio::detached);
}

std::vector<LinkStatus> StatusLog::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

// Looks through every status seen so far, so a kind that appeared earlier and was then replaced
// still counts.
bool StatusLog::wait_for(LinkStatus::Kind kind, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    for (const auto& status : state_->seen) {
      if (status.kind == kind) return true;
    }
    return false;
  });
}

void StatusLog::wait_closed() const {
  std::unique_lock lock(state_->mutex);
  // The 10 s bound means this returns even if the stream never closes; the result is ignored.
  state_->changed.wait_for(lock, 10s, [&] { return state_->closed; });
}

SessionRun::SessionRun(common::Runtime& runtime, agent::LinkConfig config) {
  auto [status, receiver] = agent::LinkStatusChannel::channel(LinkStatus::connecting());
  // The sender stays in status_ because run_session gets it by reference; it must outlive the
  // session.
  status_.emplace(std::move(status));
  status_receiver_.emplace(receiver);
  statuses_ = std::make_unique<StatusLog>(runtime, std::move(receiver));
  auto [shutdown, stop_receiver] = agent::ShutdownChannel::channel(false);
  shutdown_.emplace(std::move(shutdown));
  future_ = asio::co_spawn(runtime.context(),
                           agent::run_session(std::make_shared<const agent::LinkConfig>(std::move(config)), *status_,
                                              std::move(stop_receiver)),
                           asio::use_future);
}

// Waits up to 10 s for a stopped session, then drops the sender so the watcher sees the close.
SessionRun::~SessionRun() {
  // Leave nothing of the session or the status watcher waiting on the runtime.
  if (future_.valid() && future_.wait_for(0s) != std::future_status::ready) {
    stop();
    future_.wait_for(10s);
  }
  status_.reset();
  statuses_->wait_closed();
}

std::optional<agent::SessionResult> SessionRun::result(std::chrono::milliseconds limit) {
  // On a ready future, get() takes the result out of it.
  if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future_.get();
}

// The send's result is ignored, since a session that has already ended no longer receives.
void SessionRun::stop() { static_cast<void>(shutdown_->send(true)); }

LinkRun::LinkRun(common::Runtime& runtime, agent::LinkConfig config) {
  auto [status, receiver] = agent::LinkStatusChannel::channel(LinkStatus::connecting());
  // Unlike SessionRun, the sender is moved into run_link, so the stream closes only when the link
  // ends.
  statuses_ = std::make_unique<StatusLog>(runtime, std::move(receiver));
  auto [shutdown, stop_receiver] = agent::ShutdownChannel::channel(false);
  shutdown_.emplace(std::move(shutdown));
  future_ =
      asio::co_spawn(runtime.context(), agent::run_link(std::move(config), std::move(status), std::move(stop_receiver)),
                     asio::use_future);
}

LinkRun::~LinkRun() {
  if (future_.valid() && future_.wait_for(0s) != std::future_status::ready) {
    stop();
    future_.wait_for(10s);
  }
  // The link released its status sender when it ended.
  statuses_->wait_closed();
}

bool LinkRun::ended(std::chrono::milliseconds limit) {
  // False when the link has not finished within limit.
  return future_.valid() && future_.wait_for(limit) == std::future_status::ready;
}

void LinkRun::stop() { static_cast<void>(shutdown_->send(true)); }

json challenge(std::string nonce) { return {{"type", "challenge"}, {"nonce", std::move(nonce)}}; }

json welcome(std::string account, std::string device_name) {
  return {{"type", "welcome"}, {"account", std::move(account)}, {"device_name", std::move(device_name)}};
}

json rejected(std::string reason, std::string message) {
  return {{"type", "rejected"}, {"reason", std::move(reason)}, {"message", std::move(message)}};
}

json ping() { return {{"type", "ping"}}; }

json decision(std::string approval_id, bool approved) {
  return {{"type", "approval_decision"}, {"approval_id", std::move(approval_id)}, {"approved", approved}};
}

json wait_call(std::uint64_t call_id, std::string tag, int ms) {
  return tool_call(call_id, "wait", {{"tag", std::move(tag)}, {"ms", ms}});
}

json tool_call(std::uint64_t call_id, std::string name, json arguments) {
  return {{"type", "tool_call"}, {"call_id", call_id}, {"name", std::move(name)}, {"arguments", std::move(arguments)}};
}

json cancel(std::uint64_t call_id) { return {{"type", "cancel"}, {"call_id", call_id}}; }

// Only tool_result objects are counted; anything else is skipped. The time left is recomputed on
// every pass, so the whole call stays within limit and can return fewer than count.
asio::awaitable<std::vector<json>> receive_results(test::RelayConnection& connection, std::size_t count,
                                                   std::chrono::milliseconds limit) {
  std::vector<json> results;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (results.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    std::optional<json> message = co_await connection.receive_json(left);
    if (!message) break;
    if (message->is_object() && message->value("type", "") == "tool_result") results.push_back(std::move(*message));
  }
  co_return results;
}

std::vector<json> received_messages(const test::ConnectionRecord& record) {
  std::vector<json> messages;
  for (const auto& frame : record.frames) {
    if (!frame.is_text()) continue;
    // Parsing runs without exceptions, and unparseable text frames are dropped; binary frames are
    // never parsed.
    json message = json::parse(frame.data, nullptr, false);
    if (!message.is_discarded()) messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace quorvel::test
