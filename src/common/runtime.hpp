#pragma once
// The asynchronous runtime (one io_context served by worker threads) and the elastic pool
// that takes every blocking job, with run_blocking() to await such a job from a coroutine.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::common {

namespace asio = boost::asio;

/// One io_context run by a fixed number of worker threads ("qv-worker").
class Runtime {
 public:
  static constexpr std::size_t kWorkers = 4;

  explicit Runtime(std::size_t workers = kWorkers);
  /// Stops the context and joins the workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  /// Runs a coroutine on the runtime and waits for its value on the calling thread, which must
  /// not be one of the workers. An exception of the coroutine is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

/// The process-wide elastic pool for blocking work: a thread is started when a job finds no idle
/// one, up to kMaxThreads; a thread idle for kKeepAlive ends. Jobs beyond the maximum wait in order.
class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;

  static BlockingPool& shared();

  /// Queues the job. Fails only when no thread runs and none could be started.
  Expected<void, Error> submit(std::function<void()> job);

  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::function<void()>> queue_;  // used as a FIFO from queue_head_
  std::size_t queue_head_ = 0;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

namespace detail {

template <class F>
using BlockingResult = Expected<std::invoke_result_t<F&>, Error>;

template <class Result>
using BlockingSignature = void(boost::system::error_code, Result);

std::string interrupted_text(std::exception_ptr failure);

template <class Result, class F>
Result run_job(F& job) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      job();
      return Result{};
    } else {
      return Result(job());
    }
  } catch (...) {
    return Result(unexpected(Error(interrupted_text(std::current_exception()))));
  }
}

/// Counts the blocking jobs that may still post a completion to an io_context, so that the
/// Runtime owning it can wait for them before the context goes away.
class JobsInFlight : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit JobsInFlight(asio::execution_context& context) : asio::execution_context::service(context) {}
  void started();
  void finished();
  /// Blocks until every started job has finished.
  void wait_idle();

 private:
  void shutdown() override {}
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

template <class Result, class Handler, class F>
void start_blocking(Handler handler, F job) {
  using Executor = asio::associated_executor_t<Handler>;
  struct State {
    std::mutex mutex;
    std::optional<Handler> handler;
    // Cleared when the job ends: after that nothing of the job refers to the context.
    std::optional<Executor> executor;
    std::optional<asio::executor_work_guard<Executor>> work;

    void complete(boost::system::error_code code, Result result) {
      std::lock_guard lock(mutex);
      if (!handler || !executor) return;
      asio::post(*executor, [h = std::move(*handler), code, result = std::move(result)]() mutable {
        std::move(h)(code, std::move(result));
      });
      handler.reset();
    }
    void release() {
      std::lock_guard lock(mutex);
      work.reset();
      executor.reset();
    }
  };
  auto state = std::make_shared<State>();
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto executor = asio::get_associated_executor(handler);
  auto& in_flight = asio::use_service<JobsInFlight>(asio::query(executor, asio::execution::context));
  state->work.emplace(asio::make_work_guard(executor));
  state->executor.emplace(std::move(executor));
  state->handler.emplace(std::move(handler));

  if (slot.is_connected()) {
    // Cancelling the await completes it at once; the job goes on and its result is dropped.
    slot.assign([state](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) {
        state->complete(asio::error::operation_aborted, Result(unexpected(Error("the operation was cancelled"))));
      }
    });
  }
  auto shared_job = std::make_shared<F>(std::move(job));
  in_flight.started();
  auto submitted = BlockingPool::shared().submit([state, shared_job, in_flight = &in_flight] {
    state->complete({}, run_job<Result>(*shared_job));
    state->release();
    in_flight->finished();
  });
  if (!submitted) {
    state->complete({}, Result(unexpected(
        Error(fmt::format("the operation was interrupted: {}", submitted.error().message())))));
    state->release();
    in_flight.finished();
  }
}

}  // namespace detail

/// Runs a blocking job on the BlockingPool and awaits its value. The await can be cancelled
/// (the job then finishes on its own and its value is dropped); a job that throws, or that no
/// thread could be started for, gives "the operation was interrupted: {}".
/// Not a coroutine itself: g++ 12 mishandles closures passed by value into coroutine frames.
template <class F>
asio::awaitable<detail::BlockingResult<F>> run_blocking(F job) {
  using Result = detail::BlockingResult<F>;
  return asio::async_initiate<const asio::use_awaitable_t<>, detail::BlockingSignature<Result>>(
      [](auto handler, F job) { detail::start_blocking<Result>(std::move(handler), std::move(job)); },
      asio::use_awaitable, std::move(job));
}

}  // namespace quorvel::common
