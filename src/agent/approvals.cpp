#include "agent/approvals.hpp"

#include "common/log.hpp"
#include "common/one_shot.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <utility>
#include <variant>

namespace quorvel::agent {

using tools::ApprovalOutcome;
using tools::ApprovalRequest;
using Clock = std::chrono::steady_clock;

/// The sending side of one pending request's reply: the relay's decision, sent at most once.
/// Dropped unsent (the entry replaced or the broker gone), it tells the waiting request that no
/// decision will come.
struct Approvals::Reply {
  common::OneShot<bool>::Sender sender;
};

namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<ApprovalOutcome> await_relay_decision(common::OneShot<bool>::Receiver reply) {
  // A reply dropped without a value counts as a refusal; a cancelled wait is no answer at all.
  auto receiving = reply.receive();
  const std::optional<bool> approved = co_await std::move(receiving);
  co_return approved.value_or(false) ? ApprovalOutcome::Approved : ApprovalOutcome::Rejected;
}

/// The local side: the prompt's yes or no. Without a prompt, or when the prompt gives no answer,
/// this side never completes; it is cancelled when another side settles the request.
asio::awaitable<ApprovalOutcome> await_local_answer(std::shared_ptr<ApprovalPrompt> prompt, ApprovalRequest request) {
  std::optional<bool> answer;
  if (prompt) answer = co_await prompt->ask(request);
  if (answer) co_return *answer ? ApprovalOutcome::Approved : ApprovalOutcome::Rejected;
  asio::steady_timer silence(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await silence.async_wait(asio::use_awaitable);
  co_return ApprovalOutcome::TimedOut;  // not reached: the wait above ends only by cancellation
}

asio::awaitable<ApprovalOutcome> await_deadline(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  co_return ApprovalOutcome::TimedOut;
}

/// Queues the message, giving up after `limit` when the queue stays full.
asio::awaitable<void> queue_within(std::shared_ptr<OutgoingSender> relay, AgentMessage message, Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto send = relay->send(std::move(message));
  auto give_up = timer.async_wait(asio::use_awaitable);
  co_await (std::move(send) || std::move(give_up));
}

}  // namespace

std::string_view outcome_name(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::Approved: return "Approved";
    case ApprovalOutcome::Rejected: return "Rejected";
    case ApprovalOutcome::TimedOut: return "TimedOut";
    case ApprovalOutcome::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

Approvals::Approvals(std::shared_ptr<ApprovalPrompt> prompt, ApprovalTimings timings)
    : prompt_(std::move(prompt)), timings_(timings) {}

Approvals::~Approvals() = default;

std::optional<std::string> Approvals::new_approval_id() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += fmt::format("{:02x}", bytes[i]);
  }
  return id;
}

std::shared_ptr<OutgoingSender> Approvals::relay() const {
  std::lock_guard lock(relay_mutex_);
  return relay_;
}

void Approvals::set_relay(std::shared_ptr<OutgoingSender> relay) {
  std::shared_ptr<OutgoingSender> previous;
  {
    std::lock_guard lock(relay_mutex_);
    previous = std::exchange(relay_, std::move(relay));
  }
  // The previous sender is released outside the lock.
}

void Approvals::deliver_decision(const std::string& approval_id, bool approved) {
  std::shared_ptr<Reply> reply;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(approval_id);
    if (it == pending_.end()) return;
    reply = std::move(it->second);
    pending_.erase(it);
  }
  reply->sender.send(approved);
}

std::size_t Approvals::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

void Approvals::remove_pending(const std::string& approval_id, const std::weak_ptr<Reply>& reply) {
  std::shared_ptr<Reply> removed;  // dropped after the lock is released
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(approval_id);
  if (it != pending_.end() && it->second == reply.lock()) {
    removed = std::move(it->second);
    pending_.erase(it);
  }
}

asio::awaitable<ApprovalOutcome> Approvals::request_approval(ApprovalRequest request) {
  auto relay = this->relay();  // kept until the request completes: it keeps the queue open
  if (!relay && !prompt_) co_return ApprovalOutcome::Unavailable;

  // Without an id the request cannot be told apart from others; refusing is the safe answer.
  auto id = new_approval_id();
  if (!id) co_return ApprovalOutcome::Unavailable;

  // Each awaited value and each message is built in a statement of its own (the g++ 12 rule,
  // common/runtime.hpp).
  auto channel = common::OneShot<bool>::channel();
  auto reply = std::make_shared<Reply>(Reply{std::move(channel.first)});
  const std::weak_ptr<Reply> entry = reply;  // the pending table alone owns the sender
  {
    std::shared_ptr<Reply> replaced;  // its waiter learns that no decision comes, outside the lock
    std::lock_guard lock(pending_mutex_);
    replaced = std::exchange(pending_[*id], std::move(reply));
  }
  // The entry goes when the request ends, also when it is abandoned (its call cancelled): a
  // cancelled request leaves nothing behind.
  struct RemoveOnExit {
    Approvals* broker;
    const std::string& id;
    const std::weak_ptr<Reply>& reply;
    ~RemoveOnExit() { broker->remove_pending(id, reply); }
  } remove_on_exit{this, *id, entry};

  if (relay) {
    // A full queue holds the request back for a bounded time only, so that the prompt and the
    // deadline still start.
    AgentMessage asking = ApprovalRequestMessage{*id, request.tool, request.summary, request.risk};
    auto queued = queue_within(relay, std::move(asking), timings_.queue_limit);
    co_await std::move(queued);
  }

  const auto deadline = Clock::now() + timings_.deadline;
  auto decision = await_relay_decision(std::move(channel.second));
  auto local = await_local_answer(prompt_, request);
  auto timeout = await_deadline(deadline);
  const auto first = co_await (std::move(decision) || std::move(local) || std::move(timeout));
  const ApprovalOutcome outcome = std::visit([](ApprovalOutcome value) { return value; }, first);

  remove_pending(*id, entry);
  // What counts is whether a session is online now, not when the request began.
  if (auto settled_relay = this->relay()) {
    AgentMessage settled = ApprovalSettled{*id};
    auto queued = settled_relay->send(std::move(settled));
    co_await std::move(queued);
  }

  common::log::info("quorvel_agent::approvals", "approval settled",
                    {{"tool", request.tool}, {"outcome", outcome_name(outcome)}});
  co_return outcome;
}

}  // namespace quorvel::agent
