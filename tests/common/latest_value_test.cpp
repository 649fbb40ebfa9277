#include "common/latest_value.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/runtime.hpp"
#include "support/async.hpp"

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;
using test::is_ready;
using test::spawn_on_strand;
using test::within;
using test::yield;
using test::yield_until;

TEST(LatestValue, ReceiversSeeTheNewestValueAndTheSendersEnd) {
  Runtime runtime;
  spawn_on_strand(runtime,
                  []() -> asio::awaitable<void> {
                    auto [sender, receiver] = LatestValue<std::string>::channel("connecting");
                    EXPECT_EQ(receiver.get(), "connecting");
                    EXPECT_FALSE(receiver.has_changed());  // the initial value counts as seen

                    // Values sent while nobody looks collapse into the newest one.
                    EXPECT_TRUE(sender.send("online"));
                    EXPECT_TRUE(sender.send("offline"));
                    EXPECT_TRUE(receiver.has_changed());
                    const bool changed = co_await receiver.changed();
                    EXPECT_TRUE(changed);
                    EXPECT_EQ(*receiver.borrow(), "offline");
                    EXPECT_FALSE(receiver.has_changed());

                    // A waiting receiver wakes on the next value.
                    auto executor = co_await asio::this_coro::executor;
                    auto copy = receiver;
                    auto waiting = asio::co_spawn(executor, copy.changed(), asio::use_future);
                    co_await yield();
                    EXPECT_FALSE(is_ready(waiting));
                    EXPECT_TRUE(sender.send("online"));
                    const bool woke = co_await yield_until([&waiting] { return is_ready(waiting); });
                    EXPECT_TRUE(woke);
                    if (!woke) co_return;
                    EXPECT_TRUE(waiting.get());
                    EXPECT_EQ(copy.get(), "online");
                    EXPECT_TRUE(receiver.has_changed());  // each receiver keeps its own seen mark

                    // When the sender goes, an unseen value is still reported once, then the end.
                    auto parked = asio::co_spawn(executor, copy.changed(), asio::use_future);
                    co_await yield();
                    { auto gone = std::move(sender); }
                    const bool ended = co_await yield_until([&parked] { return is_ready(parked); });
                    EXPECT_TRUE(ended);
                    if (!ended) co_return;
                    EXPECT_FALSE(parked.get());
                    EXPECT_TRUE(copy.is_closed());
                    const bool last_change = co_await receiver.changed();
                    const bool after_end = co_await receiver.changed();
                    EXPECT_TRUE(last_change);
                    EXPECT_FALSE(after_end);
                    EXPECT_EQ(receiver.get(), "online");
                  }())
      .get();
}

TEST(LatestValue, SendingFailsOnlyWhenEveryReceiverIsGone) {
  auto [sender, receiver] = LatestValue<int>::channel(0);
  {
    auto copy = receiver;
    auto moved = std::move(receiver);
    EXPECT_TRUE(sender.send(1));
    EXPECT_FALSE(sender.is_closed());
    EXPECT_EQ(copy.get(), 1);
  }
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(2));
}

// A wait woken by a new value and cancelled before its delivery runs leaves the value unseen.
TEST(LatestValue, AWokenWaitCancelledBeforeItRunsLeavesTheChangeUnseen) {
  Runtime runtime;
  spawn_on_strand(runtime,
                  []() -> asio::awaitable<void> {
                    auto [sender, receiver] = LatestValue<int>::channel(0);
                    auto executor = co_await asio::this_coro::executor;
                    asio::cancellation_signal signal;
                    auto waiting = asio::co_spawn(executor, receiver.changed(),
                                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
                    co_await yield();
                    EXPECT_TRUE(sender.send(1));                     // wakes the wait; its delivery is queued here
                    signal.emit(asio::cancellation_type::terminal);  // and is cancelled before it runs
                    const bool ended = co_await yield_until([&waiting] { return is_ready(waiting); });
                    EXPECT_TRUE(ended);
                    if (!ended) co_return;
                    EXPECT_THROW(waiting.get(), boost::system::system_error);
                    EXPECT_TRUE(receiver.has_changed());
                    auto changed = co_await within(receiver.changed(), 10s);
                    EXPECT_EQ(changed, std::optional<bool>(true));
                    EXPECT_EQ(receiver.get(), 1);
                  }())
      .get();
}

// Receivers on other strands race their waits against short timers while the sender counts up.
// A wait that lost its race must not have marked the value seen: every receiver ends on the last value.
TEST(LatestValue, CancelledWaitsDoNotSwallowChanges) {
  Runtime runtime;
  constexpr int kLast = 3000;
  auto [sender, receiver] = LatestValue<int>::channel(0);
  auto watch = [](LatestValue<int>::Receiver receiver, unsigned seed) -> asio::awaitable<int> {
    std::minstd_rand random(seed);
    int previous = 0;
    while (true) {
      auto changed = co_await within(receiver.changed(), std::chrono::microseconds(random() % 20));
      if (!changed) continue;
      if (!*changed) break;
      const int value = receiver.get();
      EXPECT_GE(value, previous);
      previous = value;
    }
    co_return previous;
  };
  std::vector<std::future<int>> watchers;
  for (unsigned i = 0; i < 4; ++i) watchers.push_back(spawn_on_strand(runtime, watch(receiver, i + 1)));
  { auto drop = std::move(receiver); }
  auto count = [](LatestValue<int>::Sender sender) -> asio::awaitable<void> {
    for (int i = 1; i <= kLast; ++i) {
      EXPECT_TRUE(sender.send(i));
      if (i % 8 == 0) co_await yield();
    }
  };
  spawn_on_strand(runtime, count(std::move(sender))).get();
  for (auto& w : watchers) EXPECT_EQ(w.get(), kLast);
}

}  // namespace
}  // namespace quorvel::common
