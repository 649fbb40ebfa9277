/*
 * Tests BoundedQueue's push, pop, try_push and try_pop under real concurrency, under cancellation
 * by timer or signal, and across close and destruction of the queue. Each test runs coroutines on
 * a Runtime through spawn_on_strand and reads their results through futures. A yield lets spawned
 * coroutines park in the queue before the test acts. yield_until gives a bool, and the test
 * returns early when it is false, so get() is only reached on a ready future. The produce and
 * consume helpers feed the many-producer test, where pop giving an empty optional marks a queue
 * that is closed and drained.
 */
#include "common/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

// Pushes count consecutive ints starting at first; every push must succeed because the queue is
// closed only after all producers have finished.
asio::awaitable<void> produce(std::shared_ptr<BoundedQueue<int>> queue, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    const bool pushed = co_await queue->push(i);
    EXPECT_TRUE(pushed);
  }
}

// Pops until pop gives an empty optional, which these tests treat as closed and drained, and
// returns the items in the order this consumer got them.
asio::awaitable<std::vector<int>> consume(std::shared_ptr<BoundedQueue<int>> queue) {
  std::vector<int> received;
  while (true) {
    auto item = co_await queue->pop();
    if (!item) break;
    received.push_back(*item);
  }
  co_return received;
}

TEST(BoundedQueue, ManyProducersAndConsumersOnFourWorkers) {
  Runtime runtime;
  // Capacity 4 against four producers of 2000 items each, so pushes often have to wait for room.
  auto queue = std::make_shared<BoundedQueue<int>>(4);
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  std::vector<std::future<void>> producers;
  std::vector<std::future<std::vector<int>>> consumers;
  for (int c = 0; c < 4; ++c) consumers.push_back(spawn_on_strand(runtime, consume(queue)));
  for (int p = 0; p < kProducers; ++p)
    producers.push_back(spawn_on_strand(runtime, produce(queue, p * kItems, kItems)));
  for (auto& p : producers) p.get();
  // Close only after every producer's future is ready, so no push can see a closed queue;
  // consumers then drain what is left and end.
  queue->close();

  std::vector<int> all;
  for (auto& c : consumers) {
    const auto received = c.get();
    // Each producer's items reach each consumer in the order they were pushed.
    for (int p = 0; p < kProducers; ++p) {
      std::vector<int> from_p;
      std::copy_if(received.begin(), received.end(), std::back_inserter(from_p),
                   [p](int v) { return v / kItems == p; });
      EXPECT_TRUE(std::is_sorted(from_p.begin(), from_p.end()));
    }
    all.insert(all.end(), received.begin(), received.end());
  }
  // Sorting the union of all consumers and comparing it to 0..7999 proves that no item was lost or
  // delivered twice.
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kProducers * kItems);
  for (int i = 0; i < kProducers * kItems; ++i) expected[i] = i;
  EXPECT_EQ(all, expected);
}

// One producer and one consumer race every push and every pop against short timers. A push that
// lost its race is retried with the same item; the consumer must see each item exactly once, in order.
TEST(BoundedQueue, CancelledPushesAndPopsNeitherLoseNorDuplicateItems) {
  Runtime runtime;
  constexpr int kItems = 1500;
  // Capacity 1, so almost every push and pop has to wait on the other side.
  auto queue = std::make_shared<BoundedQueue<int>>(1);
  auto producer = spawn_on_strand(runtime, [](std::shared_ptr<BoundedQueue<int>> queue) -> asio::awaitable<void> {
    std::minstd_rand random(7);
    for (int i = 0; i < kItems;) {
      // within gives an empty optional when the 0 to 29 microsecond timer wins; the same i is then
      // pushed again, so a timed-out push that still enqueued would show up as a duplicate.
      auto pushed = co_await within(queue->push(i), std::chrono::microseconds(random() % 30));
      if (!pushed) continue;
      EXPECT_TRUE(*pushed);
      ++i;
    }
    queue->close();
  }(queue));
  auto consumer =
      spawn_on_strand(runtime, [](std::shared_ptr<BoundedQueue<int>> queue) -> asio::awaitable<std::vector<int>> {
        std::minstd_rand random(11);
        std::vector<int> received;
        while (true) {
          auto popped = co_await within(queue->pop(), std::chrono::microseconds(random() % 30));
          // An empty outer optional means the timer won and the pop is retried; an empty inner
          // optional means closed and drained.
          if (!popped) continue;
          if (!*popped) break;
          received.push_back(**popped);
        }
        co_return received;
      }(queue));
  producer.get();
  const auto received = consumer.get();
  std::vector<int> expected(kItems);
  for (int i = 0; i < kItems; ++i) expected[i] = i;
  EXPECT_EQ(received, expected);
}

// An item reserved for a woken pop that is cancelled before it runs goes to the next pop.
TEST(BoundedQueue, AWokenPopCancelledBeforeItRunsLeavesItsItem) {
  Runtime runtime;
  spawn_on_strand(runtime,
                  []() -> asio::awaitable<void> {
                    // Capacity 2, so try_push succeeds while both pops are waiting.
                    BoundedQueue<std::string> queue(2);
                    auto executor = co_await asio::this_coro::executor;
                    auto popper = [](BoundedQueue<std::string>* queue) -> asio::awaitable<std::optional<std::string>> {
                      co_return co_await queue->pop();
                    };
                    asio::cancellation_signal signal;
                    auto first = asio::co_spawn(executor, popper(&queue),
                                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
                    auto second = asio::co_spawn(executor, popper(&queue), asio::use_future);
                    co_await yield();
                    EXPECT_EQ(queue.try_push("item"), TryPush::Pushed);  // wakes the first pop
                    // Once the first pop is woken, the item is held for it, so a direct try_pop
                    // finds nothing.
                    EXPECT_FALSE(queue.try_pop().has_value());           // the item is promised to it
                    // The first pop is cancelled before it resumes; the test expects its item to
                    // go to the second pop and the first to end with system_error.
                    signal.emit(asio::cancellation_type::terminal);      // cancelled before its delivery runs
                    const bool served = co_await yield_until([&second] { return is_ready(second); });
                    EXPECT_TRUE(served);
                    if (!served) co_return;
                    EXPECT_EQ(second.get(), std::optional<std::string>("item"));
                    EXPECT_THROW(first.get(), boost::system::system_error);
                  }())
      .get();
}

TEST(BoundedQueue, FullAndCloseSemantics) {
  Runtime runtime;
  spawn_on_strand(runtime,
                  []() -> asio::awaitable<void> {
                    auto queue = std::make_shared<BoundedQueue<std::string>>(2);
                    std::string a = "a";
                    EXPECT_EQ(queue->try_push(std::move(a)), TryPush::Pushed);
                    EXPECT_EQ(queue->try_push("b"), TryPush::Pushed);
                    std::string c = "c";
                    EXPECT_EQ(queue->try_push(std::move(c)), TryPush::Full);
                    // try_push refused the item, so the moved-from string still holds "c".
                    EXPECT_EQ(c, "c");  // a refused value is left to the caller

                    // A push waiting for room fails when the queue is closed; the queued items are still popped.
                    auto executor = co_await asio::this_coro::executor;
                    // The queue is full with a and b, so this push parks until room or close.
                    auto waiting = asio::co_spawn(executor, queue->push("c"), asio::use_future);
                    co_await yield();
                    EXPECT_FALSE(is_ready(waiting));
                    queue->close();
                    const bool ended = co_await yield_until([&waiting] { return is_ready(waiting); });
                    EXPECT_TRUE(ended);
                    if (!ended) co_return;
                    // A parked push ends with false when the queue closes.
                    EXPECT_FALSE(waiting.get());
                    EXPECT_TRUE(queue->is_closed());
                    EXPECT_EQ(queue->try_push("d"), TryPush::Closed);
                    const bool pushed_after_close = co_await queue->push("e");
                    EXPECT_FALSE(pushed_after_close);
                    // Closing does not drop queued items: they still pop in FIFO order, then pop
                    // gives nullopt.
                    auto first = co_await queue->pop();
                    auto second = co_await queue->pop();
                    auto end = co_await queue->pop();
                    EXPECT_EQ(first, std::optional<std::string>("a"));
                    EXPECT_EQ(second, std::optional<std::string>("b"));
                    EXPECT_EQ(end, std::nullopt);

                    // Pops waiting on an empty queue get nothing when it closes, and when it is destroyed.
                    auto empty = std::make_unique<BoundedQueue<int>>(1);
                    auto closed_pop = asio::co_spawn(executor, empty->pop(), asio::use_future);
                    co_await yield();
                    empty->close();
                    auto gone = std::make_unique<BoundedQueue<int>>(1);
                    auto destroyed_pop = asio::co_spawn(executor, gone->pop(), asio::use_future);
                    co_await yield();
                    // Destroying a queue with a parked pop must also end that pop with nullopt.
                    gone.reset();
                    const bool both =
                        co_await yield_until([&] { return is_ready(closed_pop) && is_ready(destroyed_pop); });
                    EXPECT_TRUE(both);
                    if (!both) co_return;
                    EXPECT_EQ(closed_pop.get(), std::nullopt);
                    EXPECT_EQ(destroyed_pop.get(), std::nullopt);
                  }())
      .get();
}

// A queue that outlives its runtime: the pop parked in it is released with the runtime, leaves no
// reservation behind, and the queue goes on working for everyone else.
TEST(BoundedQueue, AWaitParkedWhenTheRuntimeEndsIsReleased) {
  // Declared outside the block so the queue outlives the runtime created inside it.
  BoundedQueue<int> queue(1);
  std::weak_ptr<int> parked_coroutine;
  {
    Runtime runtime;
    // The parker's frame holds a copy of this pointer, so the weak_ptr expiring shows that the
    // frame was destroyed rather than leaked.
    auto frame_token = std::make_shared<int>(0);
    parked_coroutine = frame_token;
    runtime.block_on([](BoundedQueue<int>* queue, std::shared_ptr<int> token) -> asio::awaitable<void> {
      auto parker = [](BoundedQueue<int>* queue, std::shared_ptr<int>) -> asio::awaitable<void> {
        co_await queue->pop();
        ADD_FAILURE() << "resumed after its runtime ended";
      };
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, parker(queue, std::move(token)), asio::detached);
      co_await yield();  // the parker, on this strand, is parked in pop() now
    }(&queue, std::move(frame_token)));
  }
  EXPECT_TRUE(parked_coroutine.expired());
  // No reservation is left for the released pop, so a push and then a try_pop get the same item
  // straight back.
  EXPECT_EQ(queue.try_push(1), TryPush::Pushed);
  EXPECT_EQ(queue.try_pop(), std::optional<int>(1));
  queue.close();
}

}  // namespace
}  // namespace quorvel::common
