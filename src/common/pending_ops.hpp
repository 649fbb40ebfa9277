#pragma once
// Quorvel's own asynchronous operations (run_blocking's jobs, channel and semaphore waits) hold a
// handler bound to an executor while they are pending, outside Asio's bookkeeping. Each registers
// with its executor's execution context; when that context shuts down (its destructor runs), every
// operation still pending lets go of its handler and its work without invoking the handler, as
// Asio's own operations do. Nothing of ours then touches the context after it is gone: a blocking
// job that ends later, or a channel that outlives the runtime, finds no handler to complete.
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quorvel::common::detail {

namespace asio = boost::asio;

/// A pending operation that can be made to let go of its handler.
class Orphanable {
 public:
  /// Drops the handler and the work without invoking the handler; later completions do nothing.
  virtual void orphan() noexcept = 0;

 protected:
  ~Orphanable() = default;
};

/// The registry of pending operations of one execution context (an Asio service).
class PendingOps final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit PendingOps(asio::execution_context& context);

  /// Registers an operation; 0 when the context is already shutting down.
  std::uint64_t add(std::weak_ptr<Orphanable> op);
  /// Unregisters an operation that completed.
  void remove(std::uint64_t key) noexcept;

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Orphanable>> ops_;
  std::uint64_t next_key_ = 1;
  bool shut_down_ = false;
};

/// Moves the value of `from` into the empty `to`, leaving `from` empty (handlers and work guards
/// cannot be swapped or assigned).
template <class T>
void move_into(std::optional<T>& to, std::optional<T>& from) {
  if (from) {
    to.emplace(std::move(*from));
    from.reset();
  }
}

/// The registry of the context an executor belongs to.
template <class Executor>
PendingOps& pending_ops_of(const Executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<PendingOps>(context);
}

}  // namespace quorvel::common::detail
