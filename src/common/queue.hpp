#pragma once
// A first-in first-out queue for coroutines, safe from any thread: BoundedQueue (a push waits for
// room). A pop waits for an item; after close() the items
// already queued are still handed out, then pops give nothing. A cancelled wait takes nothing and
// loses nothing: a cancelled pop leaves its item queued, a cancelled push has queued nothing.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "common/wait_list.hpp"

namespace quorvel::common {

/// What try_push did.
enum class TryPush { Pushed, Full, Closed };

namespace detail {

template <class T>
class QueueState final : public SharedState {
 public:
  explicit QueueState(std::size_t capacity) : capacity_(capacity) {}

  TryPush try_push(T& value) {
    std::lock_guard lock(mutex);
    if (closed_) return TryPush::Closed;
    if (pushes.has_parked() || !room_for_new_push()) return TryPush::Full;
    items_.push_back(std::move(value));
    wake_pops();
    return TryPush::Pushed;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex);
    // Items up to the number of woken pops are theirs.
    if (items_.size() <= pops.woken()) return std::nullopt;
    return take_front();
  }

  void close() {
    std::lock_guard lock(mutex);
    closed_ = true;
    pops.wake_all(*this);
    pushes.wake_all(*this);
  }

  bool closed() {
    std::lock_guard lock(mutex);
    return closed_;
  }

  std::size_t size() {
    std::lock_guard lock(mutex);
    return items_.size();
  }

 private:
  struct PopPolicy final : WaitPolicy<std::optional<T>, NoPayload> {
    explicit PopPolicy(QueueState& q) : queue(q) {}
    bool ready(const NoPayload&) const override { return queue.closed_ || queue.items_.size() > queue.pops.woken(); }
    std::optional<WaitOutcome<std::optional<T>>> take(NoPayload&) override {
      if (!queue.items_.empty()) return WaitOutcome<std::optional<T>>(queue.take_front());
      if (queue.closed_) return WaitOutcome<std::optional<T>>(std::optional<T>());
      return std::nullopt;
    }
    void turn_passed() override { queue.wake_pops(); }
    QueueState& queue;
  };

  struct PushPolicy final : WaitPolicy<bool, T> {
    explicit PushPolicy(QueueState& q) : queue(q) {}
    bool ready(const T&) const override { return queue.closed_ || queue.room_for_new_push(); }
    std::optional<WaitOutcome<bool>> take(T& value) override {
      if (queue.closed_) return WaitOutcome<bool>(false);
      if (queue.items_.size() >= queue.capacity_) return std::nullopt;
      queue.items_.push_back(std::move(value));
      queue.wake_pops();
      return WaitOutcome<bool>(true);
    }
    void turn_passed() override { queue.wake_pushes(); }
    QueueState& queue;
  };

  // Room that no woken push has reserved.
  bool room_for_new_push() const { return items_.size() + pushes.woken() < capacity_; }

  T take_front() {
    T value = std::move(items_.front());
    items_.pop_front();
    wake_pushes();
    return value;
  }

  void wake_pops() {
    while (pops.has_parked() && (closed_ || items_.size() > pops.woken())) pops.wake_one(*this);
  }

  void wake_pushes() {
    while (pushes.has_parked() && (closed_ || room_for_new_push())) pushes.wake_one(*this);
  }

  const std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  PopPolicy pop_policy_{*this};
  PushPolicy push_policy_{*this};

 public:
  WaitList<std::optional<T>, NoPayload> pops{pop_policy_};
  WaitList<bool, T> pushes{push_policy_};
};

}  // namespace detail

/// A queue of at most `capacity` items (at least 1).
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : state_(std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity)) {}
  /// Closes the queue: pending pops get nothing, pending pushes fail.
  ~BoundedQueue() {
    if (state_) state_->close();
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  /// Queues `value`, waiting for room; false when the queue is (or becomes) closed. Pushes that
  /// wait are served in the order they began.
  asio::awaitable<bool> push(T value) { return detail::wait_on(shared_state(), state_->pushes, std::move(value)); }
  /// Queues the value now if there is room; `value` is moved from only when it was pushed.
  TryPush try_push(T&& value) { return state_->try_push(value); }
  /// The oldest item, waiting for one; nothing once the queue is closed and empty.
  asio::awaitable<std::optional<T>> pop() { return detail::wait_on(shared_state(), state_->pops, detail::NoPayload{}); }
  /// The oldest item not promised to a waiting pop, if any.
  std::optional<T> try_pop() { return state_->try_pop(); }
  /// No further pushes; the queued items can still be popped.
  void close() { state_->close(); }
  bool is_closed() const { return state_->closed(); }
  std::size_t size() const { return state_->size(); }

 private:
  std::shared_ptr<detail::SharedState> shared_state() const { return state_; }
  std::shared_ptr<detail::QueueState<T>> state_;
};

}  // namespace quorvel::common
