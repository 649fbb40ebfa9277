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
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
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
#include "common/pending_ops.hpp"

namespace quorvel::common {

namespace asio = boost::asio;

/// One io_context run by a fixed number of worker threads ("qv-worker").
class Runtime {
 public:
  static constexpr std::size_t kWorkers = 4;

  /// Throws std::system_error when a worker thread cannot be started (none is left running).
  explicit Runtime(std::size_t workers = kWorkers);
  /// Stops the context and joins the workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  /// Runs a coroutine on the runtime and waits for its value on the calling thread, which must
  /// not be one of the workers. An exception of the coroutine is rethrown here. The coroutine runs
  /// on a strand of its own: Asio's cancellation (`||`, parallel groups) is only safe on a strand.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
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

// The await of one blocking job: its handler until the job's result (or a cancellation) completes
// it, or until the executor's context shuts down and it lets go of the handler.
template <class Result, class Handler>
class BlockingWait final : public Orphanable {
  using Work = asio::executor_work_guard<asio::associated_executor_t<Handler>>;

 public:
  explicit BlockingWait(Handler handler)
      : work_(asio::make_work_guard(asio::get_associated_executor(handler))), handler_(std::move(handler)) {}

  /// Registers with the executor's context; false when it is shutting down.
  bool attach(std::weak_ptr<Orphanable> self) {
    registry_ = &pending_ops_of(work_->get_executor());
    key_ = registry_->add(std::move(self));
    return key_ != 0;
  }

  asio::associated_cancellation_slot_t<Handler> slot() const {
    return asio::get_associated_cancellation_slot(*handler_);
  }

  /// Ends the await with this result, once: the handler is posted to its executor.
  void complete(boost::system::error_code code, Result result) {
    std::lock_guard lock(mutex_);
    if (!handler_) return;
    {
      // The copy of the executor goes before the wait leaves the registry: once it has left, the
      // context's shutdown no longer waits for this post, and a strand outliving its service
      // would be destroyed after it.
      auto executor = work_->get_executor();
      asio::post(executor, [handler = std::move(*handler_), work = std::move(*work_), code,
                            result = std::move(result)]() mutable { std::move(handler)(code, std::move(result)); });
      handler_.reset();
      work_.reset();
    }
    registry_->remove(key_);
  }

  void orphan() noexcept override {
    std::optional<Handler> handler;
    std::optional<Work> work;
    std::lock_guard lock(mutex_);
    move_into(handler, handler_);
    move_into(work, work_);
  }

 private:
  // Held while posting, so that the context's shutdown (orphan) waits for a post under way.
  std::mutex mutex_;
  std::optional<Work> work_;
  std::optional<Handler> handler_;
  PendingOps* registry_ = nullptr;
  std::uint64_t key_ = 0;
};

template <class Result, class Handler, class F>
void start_blocking(Handler handler, F job) {
  auto wait = std::make_shared<BlockingWait<Result, Handler>>(std::move(handler));
  if (!wait->attach(wait)) return;  // the executor's context is going away
  auto slot = wait->slot();
  if (slot.is_connected()) {
    // Cancelling the await completes it at once; the job goes on and its result is dropped.
    slot.assign([weak = std::weak_ptr<BlockingWait<Result, Handler>>(wait)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto wait = weak.lock()) {
        wait->complete(asio::error::operation_aborted, Result(unexpected(Error("the operation was cancelled"))));
      }
    });
  }
  // The job holds no executor: if the runtime ends first, its result simply finds no await.
  auto shared_job = std::make_shared<F>(std::move(job));
  auto submitted =
      BlockingPool::shared().submit([wait, shared_job]() mutable { wait->complete({}, run_job<Result>(*shared_job)); });
  if (!submitted) {
    wait->complete(
        {}, Result(unexpected(Error(fmt::format("the operation was interrupted: {}", submitted.error().message())))));
  }
}

}  // namespace detail

/// Runs a blocking job on the BlockingPool and awaits its value. The await can be cancelled
/// (the job then finishes on its own and its value is dropped); a job that throws, or that no
/// thread could be started for, gives "the operation was interrupted: {}". The tools await their
/// jobs through tools::run_blocking (tools/run_blocking.hpp), which gives a flat result.
///
/// g++ 12 and co_await: the rule every coroutine of Quorvel follows, stated here once.
///  - An awaited operation is made in a statement of its own and awaited in the next, as a plain
///    statement: `auto reading = read_one(path); auto read = co_await std::move(reading);`.
///    Never co_await inside `?:`, an argument list, an initialiser list or a default argument,
///    nor beside temporaries of the same full expression: g++ 12 destroys those twice.
///  - A coroutine lambda never captures by reference, and a closure is never passed by value
///    into a coroutine frame (g++ 12 mishandles it). That is why this function is not a coroutine
///    itself: it hands the job straight to the pool.
/// Comments elsewhere refer to this as "the g++ 12 rule (common/runtime.hpp)".
template <class F>
asio::awaitable<detail::BlockingResult<F>> run_blocking(F job) {
  using Result = detail::BlockingResult<F>;
  return asio::async_initiate<const asio::use_awaitable_t<>, detail::BlockingSignature<Result>>(
      [](auto handler, F job) { detail::start_blocking<Result>(std::move(handler), std::move(job)); },
      asio::use_awaitable, std::move(job));
}

}  // namespace quorvel::common
