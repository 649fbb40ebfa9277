#pragma once
// A flag a blocking search polls, raised when the call that started it goes away: a cancelled
// call's await ends at once while its job runs on, so the job has to be told to stop reading.
#include <atomic>
#include <memory>

namespace quorvel::tools::search {

class CancelOnExit {
 public:
  CancelOnExit() = default;
  ~CancelOnExit() { flag_->store(true, std::memory_order_relaxed); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

  /// The flag, for the job to hold.
  std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorvel::tools::search
