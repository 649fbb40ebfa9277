#pragma once
// A fake approver for tests: it records every request and answers from a script, then with a
// standing answer.
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "tools/tool.hpp"

namespace quorvel::test {

class RecordingApprover : public tools::Approver {
 public:
  explicit RecordingApprover(tools::ApprovalOutcome answer = tools::ApprovalOutcome::Approved) : answer_(answer) {}

  /// Answers for the next requests, in order; afterwards the standing answer applies again.
  void script(std::vector<tools::ApprovalOutcome> answers) {
    std::lock_guard lock(mutex_);
    scripted_.assign(answers.begin(), answers.end());
  }
  void set_answer(tools::ApprovalOutcome answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }
  /// Every request received so far, in order.
  std::vector<tools::ApprovalRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  boost::asio::awaitable<tools::ApprovalOutcome> request_approval(tools::ApprovalRequest request) override {
    co_return answer(std::move(request));
  }

 private:
  tools::ApprovalOutcome answer(tools::ApprovalRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (scripted_.empty()) return answer_;
    const auto next = scripted_.front();
    scripted_.pop_front();
    return next;
  }

  mutable std::mutex mutex_;
  tools::ApprovalOutcome answer_;
  std::deque<tools::ApprovalOutcome> scripted_;
  std::vector<tools::ApprovalRequest> requests_;
};

}  // namespace quorvel::test
