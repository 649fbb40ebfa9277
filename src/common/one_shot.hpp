#pragma once
// A single-use reply: the Sender sends one value, the Receiver awaits it. Safe from any thread.
//
//   auto [reply, answer] = OneShot<Decision>::channel();
//   reply.send(decision);                          // false when the receiver is gone
//   std::optional<Decision> d = co_await answer.receive();   // nothing when the sender was dropped
#include <memory>
#include <optional>
#include <utility>

#include "common/wait_list.hpp"

namespace quorvel::common {

namespace detail {

template <class T>
class OneShotState final : public SharedState, public WaitPolicy<std::optional<T>, NoPayload> {
 public:
  bool ready(const NoPayload&) const override { return value.has_value() || !sender_alive; }
  std::optional<WaitOutcome<std::optional<T>>> take(NoPayload&) override {
    if (value) return WaitOutcome<std::optional<T>>(take_value());
    if (!sender_alive) return WaitOutcome<std::optional<T>>(std::optional<T>());
    return std::nullopt;
  }
  void turn_passed() override { wake(); }

  void wake() {
    while (receives.has_parked() && (value.has_value() || !sender_alive)) receives.wake_one(*this);
  }
  std::optional<T> take_value() {
    std::optional<T> taken = std::move(value);
    value.reset();
    return taken;
  }

  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList<std::optional<T>, NoPayload> receives{*this};
};

}  // namespace detail

template <class T>
class OneShot {
  using State = detail::OneShotState<T>;

 public:
  /// The sending side; move-only. Destroying it unsent tells the receiver that no value comes.
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    /// Sends the value; false when the receiver is gone or a value was already sent.
    bool send(T value) {
      if (!state_) return false;
      auto state = std::move(state_);
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      if (!state->receiver_alive) {
        return false;
      }
      state->value.emplace(std::move(value));
      state->wake();
      return true;
    }
    /// Whether the receiver is gone (or this sender was used).
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return !state_->receiver_alive;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void drop() {
      if (!state_) return;
      auto state = std::move(state_);
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      state->wake();
    }
    std::shared_ptr<State> state_;
  };

  /// The receiving side; move-only.
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    /// The value, waiting for it; nothing when the sender was dropped without sending, or the
    /// value was already received. A cancelled wait leaves the value for a later receive.
    asio::awaitable<std::optional<T>> receive() {
      return detail::wait_on(shared_state(), state_->receives, detail::NoPayload{});
    }
    /// The value if it has arrived (and not been received yet).
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mutex);
      return state_->take_value();
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void drop() {
      if (!state_) return;
      auto state = std::move(state_);
      std::optional<T> unread;
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      unread = std::move(state->value);  // destroyed after the lock is released
      state->value.reset();
    }
    std::shared_ptr<detail::SharedState> shared_state() const { return state_; }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace quorvel::common
