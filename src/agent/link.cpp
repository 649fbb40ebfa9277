/*
 * Keeps the relay link up: link_loop runs one session after another on a strand of its own,
 * publishing Connecting before each and Offline after each failure. Between failures it waits a
 * Backoff delay. Backoff::next resets the back-off to its base after a long session and doubles
 * it, up to the maximum, after each call. The wait races the shutdown flag against a timer, so a
 * shutdown during the back-off ends the loop at once. A shutdown result or a relay rejection also
 * ends it.
 */
#include "agent/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <variant>

#include "agent/approvals.hpp"
#include "agent/session.hpp"
#include "agent/strands.hpp"
#include "common/log.hpp"

namespace quorvel::agent {

namespace log = common::log;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "quorvel_agent::link";

std::uint8_t jitter_byte(const LinkConfig& config) {
  // A configured byte source is used when set; only an empty one leaves the choice to the crypto
  // library.
  if (config.random_byte) return config.random_byte();
  unsigned char byte = 0;
  // Should the generator ever fail, the wait is simply the back-off without jitter.
  if (RAND_bytes(&byte, 1) != 1) return 0;
  return byte;
}

/// Waits out the delay; true when the shutdown flag changed (or its sender went away) first.
asio::awaitable<bool> stopped_during(ShutdownReceiver& shutdown, Clock::duration delay) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  auto race = shutdown.changed() || timer.async_wait(asio::use_awaitable);
  // The shutdown change is the first alternative, so index 0 means it finished before the timer.
  std::variant<bool, std::monostate> first = co_await std::move(race);
  co_return first.index() == 0;
}

/// The link's loop, on a strand of its own.
asio::awaitable<void> link_loop(std::shared_ptr<const LinkConfig> config, LinkStatusSender status,
                                ShutdownReceiver shutdown) {
  Backoff backoff(config->timings);
  for (;;) {
    // Checked before every attempt, so a shutdown that arrives as a session ends stops the loop
    // without another connection.
    if (shutdown.get()) co_return;
    static_cast<void>(status.send(LinkStatus::connecting()));
    // The session's length, measured from here, decides in Backoff::next whether the back-off
    // resets.
    const auto started = Clock::now();
    auto running = run_session(config, status, shutdown);
    SessionResult result = co_await std::move(running);
    // Until the next welcome, approvals go to the local prompt only.
    if (config->approvals) config->approvals->set_relay(nullptr);

    if (std::holds_alternative<EndedByShutdown>(result)) co_return;
    if (const auto* rejected = std::get_if<RejectedByRelay>(&result)) {
      static_cast<void>(status.send(rejected->reason == RejectReason::UnsupportedVersion ? LinkStatus::update_required()
                                                                                         : LinkStatus::rejected()));
      co_return;
    }
    const std::string reason = std::get<LinkError>(result).text();
    log::warn(kTarget, "relay link lost", {{"error", reason}});
    static_cast<void>(status.send(LinkStatus::offline(reason)));
    const auto delay = backoff.next(Clock::now() - started, jitter_byte(*config));
    const bool stopped = co_await stopped_during(shutdown, delay);
    if (stopped) co_return;
  }
}

}  // namespace

Backoff::Duration Backoff::next(Duration session, std::uint8_t r) {
  // A session of at least long_session resets before the delay is taken, so that delay is the base
  // plus jitter.
  if (session >= long_session_) current_ = base_;
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(current_).count();
  // Dividing by 4 before multiplying by r keeps the product small: a 1 s back-off with r = 128
  // gives 250000000 * 128 / 255 = 125490196 ns of jitter.
  const auto jitter = std::chrono::nanoseconds(nanoseconds / 4 * r / 255);
  const Duration delay = current_ + std::chrono::duration_cast<Duration>(jitter);
  // Doubling after the delay is taken means the first failure waits the base: with 1 s and 60 s
  // the waits run 1, 2, 4 ... 32, then 60 from then on.
  current_ = std::min(current_ * 2, max_);
  return delay;
}

asio::awaitable<void> run_link(LinkConfig config, LinkStatusSender status, ShutdownReceiver shutdown) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<const LinkConfig>(std::move(config));
  // The loop gets a new strand, and awaiting it keeps run_link alive until the loop returns.
  auto loop = asio::co_spawn(new_strand(executor), link_loop(std::move(shared), std::move(status), std::move(shutdown)),
                             asio::use_awaitable);
  co_await std::move(loop);
}

}  // namespace quorvel::agent
