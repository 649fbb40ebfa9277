/*
 * Tests Semaphore and its Permit handles: first-come order among waiters, cancelled waits that
 * must neither keep nor lose a permit, handing a reserved permit on to the next waiter, and
 * destroying a semaphore while a wait is pending. Coroutines run through spawn_on_strand, and
 * yield steps let waiters park before the test releases a permit or emits a cancellation. Timed
 * waits go through within, whose empty result means the timer won. The final available() and
 * try_acquire checks show that every permit came back.
 */
#include "common/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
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

// Records its index once it holds a permit, then yields while holding it, so the next waiter
// cannot go until this coroutine ends and the permit goes away.
asio::awaitable<void> take_turn(std::shared_ptr<Semaphore> semaphore, int index,
                                std::shared_ptr<std::vector<int>> order) {
  auto permit = co_await semaphore->acquire();
  order->push_back(index);
  co_await yield();  // hold the permit across a suspension
}

TEST(Semaphore, ServesWaitsInArrivalOrder) {
  Runtime runtime;
  auto order = spawn_on_strand(runtime, []() -> asio::awaitable<std::vector<int>> {
    auto semaphore = std::make_shared<Semaphore>(1);
    auto order = std::make_shared<std::vector<int>>();
    // Takes the only permit so every spawned waiter has to park.
    auto held = semaphore->try_acquire();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(semaphore->try_acquire().has_value());
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 6; ++i) asio::co_spawn(executor, take_turn(semaphore, i, order), asio::detached);
    co_await yield();  // every waiter is parked now (all share this strand)
    // A newcomer may not jump the queue while others wait, even when a permit comes free.
    held->release();
    // The freed permit goes to the first waiter in line, so try_acquire must fail even though one
    // was just released.
    EXPECT_FALSE(semaphore->try_acquire().has_value());
    while (order->size() < 6) co_await yield();
    // One more yield lets the last waiter end and give back its permit.
    co_await yield();
    EXPECT_EQ(semaphore->available(), 1u);
    co_return *order;
  }());
  EXPECT_EQ(order.get(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Semaphore, CancelledWaitsNeitherTakeNorLosePermits) {
  Runtime runtime;
  // A wait that loses the race against its timer holds nothing and the permit stays free.
  spawn_on_strand(runtime,
                  []() -> asio::awaitable<void> {
                    Semaphore semaphore(1);
                    auto held = semaphore.try_acquire();
                    // The permit is held, so the 1 ms timer wins and the wait must come back
                    // empty.
                    auto lost = co_await within(semaphore.acquire(), 1ms);
                    EXPECT_FALSE(lost.has_value());
                    held->release();
                    EXPECT_EQ(semaphore.available(), 1u);
                    auto won = co_await within(semaphore.acquire(), 10s);
                    EXPECT_TRUE(won.has_value() && *won);
                  }())
      .get();

  // Many tasks on their own strands race waits against short timers while permits come and go.
  constexpr std::size_t kPermits = 3;
  auto semaphore = std::make_shared<Semaphore>(kPermits);
  auto holders = std::make_shared<std::atomic<int>>(0);
  auto too_many = std::make_shared<std::atomic<bool>>(false);
  auto task = [](std::shared_ptr<Semaphore> semaphore, std::shared_ptr<std::atomic<int>> holders,
                 std::shared_ptr<std::atomic<bool>> too_many, unsigned seed) -> asio::awaitable<int> {
    std::minstd_rand random(seed);
    int acquired = 0;
    for (int i = 0; i < 400; ++i) {
      // Each wait gets a timer of 0 to 39 microseconds, so many waits are cancelled while permits
      // are being released.
      auto permit = co_await within(semaphore->acquire(), std::chrono::microseconds(random() % 40));
      if (!permit) continue;
      ++acquired;
      // fetch_add returns the old count, so adding 1 gives the holders including this one; more
      // than 3 means too many permits were handed out.
      if (holders->fetch_add(1) + 1 > static_cast<int>(kPermits)) too_many->store(true);
      co_await yield();
      holders->fetch_sub(1);
    }
    co_return acquired;
  };
  std::vector<std::future<int>> tasks;
  for (unsigned i = 0; i < 8; ++i) tasks.push_back(spawn_on_strand(runtime, task(semaphore, holders, too_many, i + 1)));
  int acquired = 0;
  for (auto& t : tasks) acquired += t.get();
  EXPECT_GT(acquired, 0);
  EXPECT_FALSE(too_many->load());
  // With every task done, all three permits must be free again and exactly three can be taken.
  EXPECT_EQ(semaphore->available(), kPermits);
  std::vector<Semaphore::Permit> all;
  while (auto permit = semaphore->try_acquire()) all.push_back(std::move(*permit));
  EXPECT_EQ(all.size(), kPermits);
}

// A permit reserved for a woken wait that is cancelled before it runs passes to the next wait.
TEST(Semaphore, AWokenWaitCancelledBeforeItRunsPassesItsTurnOn) {
  Runtime runtime;
  spawn_on_strand(runtime,
                  []() -> asio::awaitable<void> {
                    Semaphore semaphore(1);
                    auto held = semaphore.try_acquire();
                    auto executor = co_await asio::this_coro::executor;
                    auto waiter = [](Semaphore* semaphore) -> asio::awaitable<bool> {
                      auto permit = co_await semaphore->acquire();
                      co_return static_cast<bool>(permit);
                    };
                    asio::cancellation_signal signal;
                    auto first = asio::co_spawn(executor, waiter(&semaphore),
                                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
                    auto second = asio::co_spawn(executor, waiter(&semaphore), asio::use_future);
                    co_await yield();
                    held->release();  // wakes the first wait; its delivery is queued here
                    // The permit is already set aside for the first wait, which is cancelled
                    // before it resumes; the test expects the permit to pass to the second wait.
                    signal.emit(asio::cancellation_type::terminal);  // and is cancelled before it runs
                    const bool served = co_await yield_until([&second] { return is_ready(second); });
                    EXPECT_TRUE(served);
                    if (!served) co_return;
                    EXPECT_TRUE(second.get());
                    EXPECT_THROW(first.get(), boost::system::system_error);
                    // The second waiter's permit was dropped when it returned, so the single
                    // permit is free again.
                    EXPECT_EQ(semaphore.available(), 1u);
                  }())
      .get();
}

TEST(Semaphore, DestroyingItEndsPendingWaitsButKeepsPermitsValid) {
  Runtime runtime;
  spawn_on_strand(runtime,
                  []() -> asio::awaitable<void> {
                    auto semaphore = std::make_unique<Semaphore>(1);
                    auto held = semaphore->try_acquire();
                    auto waiter = [](Semaphore* semaphore) -> asio::awaitable<bool> {
                      try {
                        auto permit = co_await semaphore->acquire();
                        co_return true;
                      } catch (const boost::system::system_error& e) {
                        // Gives true for any error other than operation_aborted, so a false result
                        // means the wait was aborted.
                        co_return e.code() != asio::error::operation_aborted;
                      }
                    };
                    auto executor = co_await asio::this_coro::executor;
                    auto pending = asio::co_spawn(executor, waiter(semaphore.get()), asio::use_future);
                    co_await yield();
                    semaphore.reset();
                    const bool ended = co_await yield_until([&pending] { return is_ready(pending); });
                    EXPECT_TRUE(ended);
                    if (!ended) co_return;
                    EXPECT_FALSE(pending.get());
                    // A permit is expected to be releasable after its semaphore has been
                    // destroyed.
                    held->release();  // the permit outlives its semaphore
                  }())
      .get();
}

}  // namespace
}  // namespace quorvel::common
