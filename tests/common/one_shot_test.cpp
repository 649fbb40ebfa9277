#include "common/one_shot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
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

TEST(OneShot, DeliversOnceOrReportsTheMissingSide) {
  Runtime runtime;
  spawn_on_strand(runtime,
                  []() -> asio::awaitable<void> {
                    // Sent before the receiver asks, then nothing more.
                    {
                      auto [sender, receiver] = OneShot<std::string>::channel();
                      EXPECT_TRUE(sender.send("yes"));
                      EXPECT_FALSE(sender.send("again"));
                      auto first = co_await receiver.receive();
                      auto second = co_await receiver.receive();
                      EXPECT_EQ(first, std::optional<std::string>("yes"));
                      EXPECT_EQ(second, std::nullopt);
                    }
                    // A waiting receiver gets the value; another waits in vain until the sender is dropped.
                    auto executor = co_await asio::this_coro::executor;
                    {
                      auto [sender, receiver] = OneShot<std::string>::channel();
                      auto waiting = asio::co_spawn(executor, receiver.receive(), asio::use_future);
                      co_await yield();
                      EXPECT_FALSE(is_ready(waiting));
                      EXPECT_TRUE(sender.send("no"));
                      const bool got = co_await yield_until([&waiting] { return is_ready(waiting); });
                      EXPECT_TRUE(got);
                      if (!got) co_return;
                      EXPECT_EQ(waiting.get(), std::optional<std::string>("no"));
                    }
                    {
                      auto [sender, receiver] = OneShot<std::string>::channel();
                      auto waiting = asio::co_spawn(executor, receiver.receive(), asio::use_future);
                      co_await yield();
                      { auto dropped = std::move(sender); }
                      const bool ended = co_await yield_until([&waiting] { return is_ready(waiting); });
                      EXPECT_TRUE(ended);
                      if (!ended) co_return;
                      EXPECT_EQ(waiting.get(), std::nullopt);
                    }
                    // Sending to a receiver that is gone fails.
                    {
                      auto [sender, receiver] = OneShot<std::string>::channel();
                      EXPECT_FALSE(sender.is_closed());
                      { auto dropped = std::move(receiver); }
                      EXPECT_TRUE(sender.is_closed());
                      EXPECT_FALSE(sender.send("late"));
                    }
                  }())
      .get();
}

// A receive woken by the reply and cancelled before its delivery runs leaves the reply in the channel.
TEST(OneShot, AWokenReceiveCancelledBeforeItRunsLeavesTheValue) {
  Runtime runtime;
  spawn_on_strand(runtime,
                  []() -> asio::awaitable<void> {
                    auto [sender, receiver] = OneShot<std::string>::channel();
                    auto executor = co_await asio::this_coro::executor;
                    asio::cancellation_signal signal;
                    auto waiting = asio::co_spawn(executor, receiver.receive(),
                                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
                    co_await yield();
                    EXPECT_TRUE(sender.send("kept"));                // wakes the receive; its delivery is queued here
                    signal.emit(asio::cancellation_type::terminal);  // and is cancelled before it runs
                    const bool ended = co_await yield_until([&waiting] { return is_ready(waiting); });
                    EXPECT_TRUE(ended);
                    if (!ended) co_return;
                    EXPECT_THROW(waiting.get(), boost::system::system_error);
                    auto later = co_await within(receiver.receive(), 10s);
                    EXPECT_EQ(later, std::optional<std::optional<std::string>>("kept"));
                  }())
      .get();
}

// A receive that loses to its deadline while the reply is being sent from another thread either
// returns the reply or leaves it in the channel: never neither. Every other round the reply is
// sent only after the deadline has passed.
TEST(OneShot, ACancelledReceiveLeavesTheValue) {
  Runtime runtime;
  auto result = spawn_on_strand(runtime, [](Runtime* runtime) -> asio::awaitable<std::pair<int, int>> {
    std::minstd_rand random(3);
    auto reply = [](OneShot<int>::Sender sender, int value) -> asio::awaitable<void> {
      sender.send(value);
      co_return;
    };
    int received = 0;
    int left = 0;
    for (int i = 0; i < 1500; ++i) {
      auto [sender, receiver] = OneShot<int>::channel();
      const bool racing = i % 2 == 0;
      if (racing) asio::co_spawn(asio::make_strand(runtime->context()), reply(std::move(sender), i), asio::detached);
      auto got = co_await within(receiver.receive(), std::chrono::microseconds(random() % 20));
      if (got) {
        EXPECT_TRUE(racing);
        EXPECT_EQ(*got, std::optional<int>(i));
        ++received;
        continue;
      }
      if (!racing) asio::co_spawn(asio::make_strand(runtime->context()), reply(std::move(sender), i), asio::detached);
      auto later = co_await within(receiver.receive(), 10s);
      EXPECT_TRUE(later.has_value() && *later == std::optional<int>(i)) << i;
      ++left;
    }
    co_return std::pair{received, left};
  }(&runtime));
  const auto [received, left] = result.get();
  EXPECT_EQ(received + left, 1500);
  EXPECT_GE(left, 750);
}

}  // namespace
}  // namespace quorvel::common
