/*
 * Tests run_blocking, which runs a callable away from the runtime's workers and gives its result
 * to the awaiting coroutine as an Expected. The tests check the returned value, a thrown exception
 * turned into an interrupted Error, an await that loses a race while its job keeps running, 32
 * jobs that must all run at once, and jobs that outlive the Runtime that started them.
 */
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(RunBlocking, ReturnsTheJobsValueOffTheWorkers) {
  Runtime runtime(2);
  auto value = runtime.block_on(
      []() -> asio::awaitable<Expected<int, Error>> { co_return co_await run_blocking([] { return 41 + 1; }); }());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
}

TEST(RunBlocking, AThrowingJobIsInterrupted) {
  Runtime runtime(2);
  auto value = runtime.block_on([]() -> asio::awaitable<Expected<void, Error>> {
    // The job's exception does not escape: it comes back as an Error whose message adds the
    // exception's text to an interrupted prefix.
    co_return co_await run_blocking([] { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "the operation was interrupted: disk on fire");
}

TEST(RunBlocking, CancellingTheAwaitLeavesTheJobToFinish) {
  Runtime runtime(2);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto raced = runtime.block_on([](std::shared_ptr<std::atomic<bool>> finished) -> asio::awaitable<int> {
    // A 20 ms timer against a 200 ms job, so the timer is meant to win.
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto slow = [finished] {
      std::this_thread::sleep_for(200ms);
      finished->store(true);
      return 1;
    };
    // The awaitable || operator yields a variant of the winner; index 1 means the timer won and
    // the run_blocking await was cancelled.
    auto winner = co_await (run_blocking(slow) || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(winner.index());
  }(finished));
  EXPECT_EQ(raced, 1);
  // Checked right after the race: the cancelled job is still sleeping, not cut short.
  EXPECT_FALSE(finished->load());
  // Polls for up to about one second, long enough for the remaining sleep to end.
  for (int i = 0; i < 100 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());
}

TEST(RunBlocking, ManyJobsRunAtOnce) {
  Runtime runtime(4);

  runtime.block_on([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto counter = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    // 32 jobs that only end together: they can only finish if each got a thread.
    for (int i = 0; i < 32; ++i) {
      asio::co_spawn(executor, run_blocking([counter, release] {
                       counter->fetch_add(1);
                       while (counter->load() < 32 && !release->load()) std::this_thread::sleep_for(1ms);
                     }),
                     asio::detached);
    }
    // 6000 rounds of 10 ms caps the wait at about 60 s.
    for (int i = 0; i < 6000 && counter->load() < 32; ++i) {  // bounded: at most a minute
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Unblocks any jobs still spinning so they can end even when the count check fails.
    release->store(true);
    EXPECT_EQ(counter->load(), 32);
  }());
}

// A job still running when its runtime ends must not touch the runtime afterwards, whether its
// await was cancelled or was still waiting (the waiting coroutine is then released, not leaked).
TEST(RunBlocking, AJobMayOutliveItsRuntime) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> cancelled_job;
  std::weak_ptr<int> waiting_coroutine;
  {
    Runtime runtime(2);
    auto job = [release] {
      while (!release->load()) std::this_thread::sleep_for(1ms);
      return 1;
    };
    // Every copy of job holds release, so this weak_ptr expires only once all job copies are gone.
    cancelled_job = release;
    runtime.block_on([](decltype(job) job) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      // The 1 ms timer wins, leaving the first job running with no one awaiting it.
      auto raced = co_await (run_blocking(job) || timer.async_wait(asio::use_awaitable));
      EXPECT_EQ(raced.index(), 1u);
    }(job));

    auto frame_token = std::make_shared<int>(0);
    waiting_coroutine = frame_token;
    asio::co_spawn(
        runtime.executor(),
        [](decltype(job) job, std::shared_ptr<int>) -> asio::awaitable<void> {
          co_await run_blocking(job);
          ADD_FAILURE() << "resumed after its runtime ended";
        }(job, std::move(frame_token)),
        asio::detached);
    // The runtime ends here, with both jobs still running.
  }
  // The coroutine parked in run_blocking was destroyed along with the runtime, so the token it
  // held is gone.
  EXPECT_TRUE(waiting_coroutine.expired());
  release->store(true);
  // Drops the test's own reference, so only the jobs' captured copies keep release alive.
  release.reset();
  // Each job holds `release` until the pool has finished with it.
  for (int i = 0; i < 2000 && !cancelled_job.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cancelled_job.expired());
}

}  // namespace
}  // namespace quorvel::common
