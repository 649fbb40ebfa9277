#pragma once
// The waiting machinery under Quorvel's channels and semaphore (latest_value.hpp, one_shot.hpp,
// queue.hpp, semaphore.hpp): a FIFO of suspended operations that a primitive wakes when what they
// wait for may be there.
//
// How a wait ends, and why a cancelled wait never loses anything:
// - A wait is parked until the primitive wakes it. Waking reserves what the wait will take (the
//   primitive counts woken waits when it decides whether a newcomer may take something) and posts
//   the wait's delivery to the waiter's own executor.
// - The delivery runs there, takes the thing under the primitive's lock and resumes the waiter in
//   the same step. Taking and resuming are one step on the waiter's executor, so a cancellation
//   emitted on that executor (as Asio requires) comes either before the delivery, and then nothing
//   is taken and the reservation passes to the next wait, or after the waiter already has its value.
// - Cancellation comes through the awaiting handler's cancellation slot (for example from
//   `awaitable_operators::operator||` or a parallel group). A cancelled wait ends with
//   `operation_aborted`, which a coroutine sees as an exception.
// - When the waiter's execution context shuts down (its runtime ends) while the wait is pending,
//   the wait lets go of its handler without resuming it and gives back what it reserved
//   (pending_ops.hpp), so a primitive may outlive the runtime.
// Coroutines that race these waits must run on a strand (or a one-thread executor): Asio's parallel
// groups emit cancellation inline and are not thread-safe otherwise.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/pending_ops.hpp"

namespace quorvel::common {
namespace asio = boost::asio;
}

namespace quorvel::common::detail {

using boost::system::error_code;

/// Base of every primitive's shared state: the one lock that guards the state and its wait lists.
class SharedState : public std::enable_shared_from_this<SharedState> {
 public:
  virtual ~SharedState() = default;
  std::mutex mutex;
};

/// What a wait carries when it needs nothing beyond its handler.
struct NoPayload {};

/// How a wait ends: its value, or an error such as operation_aborted.
template <class Result>
using WaitOutcome = Expected<Result, error_code>;

/// What a wait list asks of the state that owns it. Every call is made with the state's lock held.
template <class Result, class Payload>
class WaitPolicy {
 public:
  /// Whether a wait arriving now, with no wait parked before it, can be served.
  virtual bool ready(const Payload& payload) const = 0;
  /// Serves a woken wait: its outcome, or nothing to park it again at the front.
  virtual std::optional<WaitOutcome<Result>> take(Payload& payload) = 0;
  /// A woken wait was cancelled before it took anything: what it had reserved is free again.
  virtual void turn_passed() = 0;

 protected:
  ~WaitPolicy() = default;
};

template <class Result, class Payload>
class WaitList;

/// One suspended operation, its handler type erased. `phase`, `cancelled` and `payload` are
/// guarded by the owning state's lock.
template <class Result, class Payload>
class WaitEntry {
 public:
  enum class Phase { New, Parked, Woken, Done };

  explicit WaitEntry(Payload p) : payload(std::move(p)) {}
  virtual ~WaitEntry() = default;

  Payload payload;
  Phase phase = Phase::New;
  bool cancelled = false;

  /// Runs `step` on the waiter's executor (nothing once the operation let go of its handler).
  virtual void post(std::function<void()> step) = 0;
  /// Completes the operation from its own executor.
  virtual void complete_now(WaitOutcome<Result> outcome) = 0;
  /// Completes the operation from anywhere: the handler is posted to its executor.
  virtual void complete_later(WaitOutcome<Result> outcome) = 0;
};

template <class Result, class Payload, class Handler>
class WaitOp final : public WaitEntry<Result, Payload>, public Orphanable {
  using Work = asio::executor_work_guard<asio::associated_executor_t<Handler>>;

 public:
  WaitOp(Handler handler, Payload payload)
      : WaitEntry<Result, Payload>(std::move(payload)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  /// Registers with the executor's context and remembers where the wait is listed; false when
  /// the context is shutting down.
  bool attach(std::weak_ptr<SharedState> owner, WaitList<Result, Payload>* list, std::weak_ptr<Orphanable> self) {
    registry_ = &pending_ops_of(work_->get_executor());
    key_ = registry_->add(std::move(self));
    owner_ = std::move(owner);
    list_ = list;
    return key_ != 0;
  }

  asio::associated_cancellation_slot_t<Handler> slot() const {
    return asio::get_associated_cancellation_slot(*handler_);
  }

  void post(std::function<void()> step) override {
    std::lock_guard lock(mutex_);
    if (handler_) asio::post(work_->get_executor(), std::move(step));
  }

  void complete_now(WaitOutcome<Result> outcome) override {
    std::optional<Handler> handler;
    std::optional<Work> work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      move_into(handler, handler_);
      move_into(work, work_);
      registry_->remove(key_);
    }
    invoke(*handler, std::move(outcome));
  }

  void complete_later(WaitOutcome<Result> outcome) override {
    std::lock_guard lock(mutex_);
    if (!handler_) return;
    auto executor = work_->get_executor();
    asio::post(executor, [handler = std::move(*handler_), work = std::move(*work_),
                          outcome = std::move(outcome)]() mutable { invoke(handler, std::move(outcome)); });
    handler_.reset();
    work_.reset();
    registry_->remove(key_);
  }

  void orphan() noexcept override;

 private:
  static void invoke(Handler& handler, WaitOutcome<Result> outcome) {
    if (outcome) {
      std::move(handler)(error_code(), std::move(*outcome));
    } else {
      std::move(handler)(outcome.error(), Result());
    }
  }

  // Guards handler_ and work_: whoever takes the handler completes the operation. Held while
  // posting, so that the context's shutdown (which takes it in orphan()) waits for a post under way.
  std::mutex mutex_;
  std::optional<Work> work_;
  std::optional<Handler> handler_;
  PendingOps* registry_ = nullptr;
  std::uint64_t key_ = 0;
  std::weak_ptr<SharedState> owner_;
  WaitList<Result, Payload>* list_ = nullptr;
};

/// The waits of one kind on one primitive, in arrival order. Guarded by the owner's lock, except
/// start() and the delivery and cancellation steps, which take it themselves.
template <class Result, class Payload>
class WaitList {
 public:
  using Entry = WaitEntry<Result, Payload>;
  using Policy = WaitPolicy<Result, Payload>;

  explicit WaitList(Policy& policy) : policy_(policy) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  /// The owner is going away: what is still parked ends with operation_aborted. (Woken waits hold
  /// the owner alive until their delivery, so there are none.)
  ~WaitList() {
    for (auto& entry : parked_) abort(*entry);
    for (auto& entry : woken_) abort(*entry);
  }

  bool has_parked() const noexcept { return !parked_.empty(); }
  /// Woken waits whose delivery has not run yet: each holds a reservation.
  std::size_t woken() const noexcept { return woken_.size(); }

  /// Wakes the longest-parked wait.
  void wake_one(SharedState& owner) {
    auto entry = std::move(parked_.front());
    parked_.pop_front();
    wake(owner, std::move(entry));
  }

  void wake_all(SharedState& owner) {
    while (has_parked()) wake_one(owner);
  }

  /// Starts a wait (called without the lock). Served at once when nothing is parked before it and
  /// the policy is ready; parked otherwise.
  template <class Handler>
  void start(SharedState& owner, Payload payload, Handler handler) {
    auto op = std::make_shared<WaitOp<Result, Payload, Handler>>(std::move(handler), std::move(payload));
    if (!op->attach(owner.weak_from_this(), this, op)) return;  // the executor's context is going away
    auto slot = op->slot();
    if (slot.is_connected()) {
      slot.assign([weak_op = std::weak_ptr<Entry>(op), weak_owner = owner.weak_from_this(),
                   this](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto owner = weak_owner.lock();
        auto entry = weak_op.lock();
        if (owner && entry) cancel(*owner, std::move(entry));
      });
    }
    std::unique_lock lock(owner.mutex);
    if (op->cancelled) {
      op->phase = Entry::Phase::Done;
      lock.unlock();
      op->complete_later(unexpected(error_code(asio::error::operation_aborted)));
      return;
    }
    if (parked_.empty() && policy_.ready(op->payload)) {
      wake(owner, std::move(op));
    } else {
      op->phase = Entry::Phase::Parked;
      parked_.push_back(std::move(op));
    }
  }

 private:
  void wake(SharedState& owner, std::shared_ptr<Entry> entry) {
    entry->phase = Entry::Phase::Woken;
    woken_.push_back(entry);
    // The delivery holds the owner alive until it has run.
    entry->post([owner = owner.shared_from_this(), entry, this] { deliver(*owner, entry); });
  }

  void deliver(SharedState& owner, const std::shared_ptr<Entry>& entry) {
    std::unique_lock lock(owner.mutex);
    if (entry->phase != Entry::Phase::Woken) return;
    woken_.erase(std::find(woken_.begin(), woken_.end(), entry));
    if (entry->cancelled) {
      entry->phase = Entry::Phase::Done;
      policy_.turn_passed();
      lock.unlock();
      entry->complete_now(unexpected(error_code(asio::error::operation_aborted)));
      return;
    }
    auto outcome = policy_.take(entry->payload);
    if (!outcome) {
      entry->phase = Entry::Phase::Parked;
      parked_.push_front(entry);
      return;
    }
    entry->phase = Entry::Phase::Done;
    lock.unlock();
    entry->complete_now(std::move(*outcome));
  }

  void cancel(SharedState& owner, std::shared_ptr<Entry> entry) {
    std::unique_lock lock(owner.mutex);
    switch (entry->phase) {
      case Entry::Phase::New:
      case Entry::Phase::Woken:
        // start() or the delivery sees the flag and ends the wait without taking anything.
        entry->cancelled = true;
        return;
      case Entry::Phase::Parked:
        parked_.erase(std::find(parked_.begin(), parked_.end(), entry));
        entry->phase = Entry::Phase::Done;
        lock.unlock();
        entry->complete_later(unexpected(error_code(asio::error::operation_aborted)));
        return;
      case Entry::Phase::Done: return;
    }
  }

  template <class R, class P, class H>
  friend class WaitOp;

  /// Takes a wait whose context shut down off the lists; a reservation it held passes on.
  void forget(SharedState& owner, Entry* entry) {
    std::lock_guard lock(owner.mutex);
    const auto same = [entry](const std::shared_ptr<Entry>& e) { return e.get() == entry; };
    switch (entry->phase) {
      case Entry::Phase::Parked: parked_.erase(std::find_if(parked_.begin(), parked_.end(), same)); break;
      case Entry::Phase::Woken:
        woken_.erase(std::find_if(woken_.begin(), woken_.end(), same));
        policy_.turn_passed();
        break;
      case Entry::Phase::New:
      case Entry::Phase::Done: break;
    }
    entry->phase = Entry::Phase::Done;
  }

  static void abort(Entry& entry) {
    entry.phase = Entry::Phase::Done;
    entry.complete_later(unexpected(error_code(asio::error::operation_aborted)));
  }

  Policy& policy_;
  std::deque<std::shared_ptr<Entry>> parked_;
  std::vector<std::shared_ptr<Entry>> woken_;
};

template <class Result, class Payload, class Handler>
void WaitOp<Result, Payload, Handler>::orphan() noexcept {
  if (auto owner = owner_.lock()) list_->forget(*owner, this);
  std::optional<Handler> handler;
  std::optional<Work> work;
  {
    std::lock_guard lock(mutex_);
    move_into(handler, handler_);
    move_into(work, work_);
  }
  // The handler (a suspended coroutine, say) and the work end here, outside every lock.
}

/// Awaits a wait on `list`, which belongs to `owner`.
template <class Result, class Payload>
asio::awaitable<Result> wait_on(std::shared_ptr<SharedState> owner, WaitList<Result, Payload>& list, Payload payload) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(error_code, Result)>(
      [](auto handler, std::shared_ptr<SharedState> owner, WaitList<Result, Payload>* list, Payload payload) {
        list->start(*owner, std::move(payload), std::move(handler));
      },
      asio::use_awaitable, std::move(owner), &list, std::move(payload));
}

}  // namespace quorvel::common::detail
