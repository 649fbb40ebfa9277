/*
 * Holds the shared state behind Semaphore: a count of free permits and a WaitList of parked
 * coroutines, both guarded by the state's mutex. Each permit handed out keeps a shared pointer to
 * the state, so a permit released after the Semaphore is destroyed still reaches a live state. A
 * release adds to the count and wakes parked waits; closing marks the state, so every pending or
 * later wait ends with operation_aborted.
 */
#include "common/semaphore.hpp"

namespace quorvel::common {

// The held permit is given back before taking the other's, so it is never lost; the self-check
// keeps `p = std::move(p)` from releasing the permit it would then keep.
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  // Moving the pointer out first makes a second release, or the destructor after an explicit
  // release, do nothing; an empty or moved-from permit has no state.
  if (auto state = std::move(state_)) state->release();
}

namespace detail {

// A wait may go on when the state is closed (to receive the error) or when the free count exceeds
// the permits already promised to woken waits.
bool SemaphoreState::ready(const NoPayload&) const { return closed_ || permits_ > waits.woken(); }

std::optional<WaitOutcome<SemaphorePermit>> SemaphoreState::take(NoPayload&) {
  if (closed_) return WaitOutcome<SemaphorePermit>(unexpected(error_code(asio::error::operation_aborted)));
  if (permits_ == 0) return std::nullopt;
  --permits_;
  return WaitOutcome<SemaphorePermit>(make_permit());
}

std::optional<SemaphorePermit> SemaphoreState::try_acquire() {
  std::lock_guard lock(mutex);
  // Any parked wait blocks this, so a caller cannot jump the queue; with permits_ 1 and one woken
  // wait, 1 <= 1 gives nothing.
  if (closed_ || waits.has_parked() || permits_ <= waits.woken()) return std::nullopt;
  --permits_;
  return make_permit();
}

void SemaphoreState::release() {
  std::lock_guard lock(mutex);
  ++permits_;
  wake_waits();
}

void SemaphoreState::close() {
  std::lock_guard lock(mutex);
  closed_ = true;
  waits.wake_all(*this);
}

std::size_t SemaphoreState::available() {
  std::lock_guard lock(mutex);
  // With permits_ 3 and one woken wait this gives 2; the test keeps the subtraction from wrapping
  // below zero.
  return permits_ > waits.woken() ? permits_ - waits.woken() : 0;
}

// Each wake reserves one permit, so the loop stops once woken waits match the free count; when
// closed, every parked wait is woken.
void SemaphoreState::wake_waits() {
  while (waits.has_parked() && (closed_ || permits_ > waits.woken())) waits.wake_one(*this);
}

SemaphorePermit SemaphoreState::make_permit() {
  return SemaphorePermit(std::static_pointer_cast<SemaphoreState>(shared_from_this()));
}

}  // namespace detail

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

// Permits already handed out keep the state alive through their own shared pointers.
Semaphore::~Semaphore() { state_->close(); }

}  // namespace quorvel::common
