#pragma once
// A latest-value channel: one Sender replaces the value, any number of Receivers read it and wait
// for it to change. A receiver sees the newest value, not every value. Safe from any thread.
//
//   auto [status, watcher] = LatestValue<LinkStatus>::channel(LinkStatus::connecting());
//   status.send(online);                     // false only once every receiver is gone
//   while (co_await watcher.changed()) show(watcher.get());   // false once the sender is gone
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "common/wait_list.hpp"

namespace quorvel::common {

namespace detail {

template <class T>
class LatestValueState final : public SharedState, public WaitPolicy<bool, std::uint64_t*> {
 public:
  explicit LatestValueState(T initial) : value(std::move(initial)) {}

  // A wait carries its receiver's seen version, which the delivery updates.
  bool ready(std::uint64_t* const& seen) const override { return version != *seen || !sender_alive; }
  std::optional<WaitOutcome<bool>> take(std::uint64_t*& seen) override {
    if (version != *seen) {
      *seen = version;
      return WaitOutcome<bool>(true);
    }
    if (!sender_alive) return WaitOutcome<bool>(false);
    return std::nullopt;
  }
  void turn_passed() override {}

  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList<bool, std::uint64_t*> changes{*this};
};

}  // namespace detail

template <class T>
class LatestValue {
  using State = detail::LatestValueState<T>;

 public:
  class Receiver;

  /// The sending side; move-only. Destroying it closes the channel.
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    /// Replaces the value and wakes every waiting receiver. Fails (and keeps the old value) only
    /// when no receiver is left.
    bool send(T value) {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      state_->value = std::move(value);
      ++state_->version;
      state_->changes.wake_all(*state_);
      return true;
    }
    /// Whether every receiver is gone.
    bool is_closed() const {
      std::lock_guard lock(state_->mutex);
      return state_->receivers == 0;
    }

   private:
    friend class LatestValue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->changes.wake_all(*state_);
    }
    std::shared_ptr<State> state_;
  };

  /// Read access to the current value, holding the channel's lock: keep it short, never across a
  /// co_await, and call nothing else on the channel meanwhile.
  class Borrowed {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class Receiver;
    Borrowed(std::mutex& mutex, const T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    const T* value_;
  };

  /// A receiving side. Copies start with the same seen version as their source.
  class Receiver {
   public:
    Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver other) noexcept {
      std::swap(state_, other.state_);
      std::swap(seen_, other.seen_);
      return *this;
    }
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }

    /// Waits until the value differs from the one this receiver last saw, then marks it seen:
    /// true. False when the sender is gone and nothing unseen is left. A value set before the
    /// call counts at once. The receiver must stay in place until the wait ends.
    asio::awaitable<bool> changed() { return detail::wait_on(shared_state(), state_->changes, &seen_); }
    /// Whether the value changed since this receiver last saw it.
    bool has_changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version != seen_;
    }
    /// Marks the current value seen, so that only a later change ends the next wait.
    void mark_seen() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
    }
    /// Whether the sender is gone.
    bool is_closed() const {
      std::lock_guard lock(state_->mutex);
      return !state_->sender_alive;
    }
    /// A copy of the current value (not marked seen).
    T get() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    Borrowed borrow() const { return Borrowed(state_->mutex, state_->value); }

   private:
    friend class LatestValue;
    Receiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) { attach(); }
    void attach() {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
    std::shared_ptr<detail::SharedState> shared_state() const { return state_; }
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  /// A channel holding `initial`, which its first receiver counts as seen.
  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    Receiver receiver(state, 0);
    return {Sender(std::move(state)), std::move(receiver)};
  }
};

}  // namespace quorvel::common
