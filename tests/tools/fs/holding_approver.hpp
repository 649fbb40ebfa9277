#pragma once
// An approver that holds each request while a step of the test runs, then answers: what another
// program on the machine can do while the user is reading the question.
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "tools/tool.hpp"

namespace quorvel::tools::fs::testing_support {

class HoldingApprover : public Approver {
 public:
  using Step = std::function<void(const ApprovalRequest&)>;

  explicit HoldingApprover(ApprovalOutcome answer = ApprovalOutcome::Approved) : answer_(answer) {}

  /// What runs while the next requests are held (nothing by default).
  void while_held(Step step) {
    std::lock_guard lock(mutex_);
    step_ = std::move(step);
  }
  std::vector<ApprovalRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  asio::awaitable<ApprovalOutcome> request_approval(ApprovalRequest request) override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      step = step_;
    }
    if (step) step(request);
    co_return answer_;
  }

 private:
  mutable std::mutex mutex_;
  ApprovalOutcome answer_;
  Step step_;
  std::vector<ApprovalRequest> requests_;
};

}  // namespace quorvel::tools::fs::testing_support
