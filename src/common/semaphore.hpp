#pragma once
// A counting semaphore for coroutines: permits are handed out in arrival order, a permit is an
// RAII object, and a cancelled wait never takes or loses a permit. Safe from any thread.
#include <cstddef>
#include <memory>
#include <optional>

#include "common/wait_list.hpp"

namespace quorvel::common {

namespace detail {
class SemaphoreState;
}

/// One permit of a Semaphore, given back when destroyed or released. An empty permit holds nothing.
class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  /// Gives the permit back now.
  void release() noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class detail::SemaphoreState;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

namespace detail {

class SemaphoreState final : public SharedState, public WaitPolicy<SemaphorePermit, NoPayload> {
 public:
  explicit SemaphoreState(std::size_t permits) : permits_(permits) {}

  bool ready(const NoPayload&) const override;
  std::optional<WaitOutcome<SemaphorePermit>> take(NoPayload&) override;
  void turn_passed() override { wake_waits(); }

  std::optional<SemaphorePermit> try_acquire();
  void release();
  void close();
  std::size_t available();

  WaitList<SemaphorePermit, NoPayload> waits{*this};

 private:
  // Wakes parked waits while there are permits that no woken wait has reserved.
  void wake_waits();
  SemaphorePermit make_permit();

  std::size_t permits_;  // free permits, including those reserved by woken waits
  bool closed_ = false;
};

}  // namespace detail

class Semaphore {
 public:
  using Permit = SemaphorePermit;

  explicit Semaphore(std::size_t permits);
  /// Waits still pending end with operation_aborted; permits already out stay valid.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Waits for a permit; waits are served in the order they began. A cancelled wait ends with
  /// operation_aborted and holds nothing.
  asio::awaitable<Permit> acquire() { return detail::wait_on(shared_state(), state_->waits, detail::NoPayload{}); }
  /// A permit now, or nothing when none is free or others are already waiting.
  std::optional<Permit> try_acquire() { return state_->try_acquire(); }
  /// Permits free and not promised to a waiting coroutine.
  std::size_t available() { return state_->available(); }

 private:
  std::shared_ptr<detail::SharedState> shared_state() const { return state_; }
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace quorvel::common
