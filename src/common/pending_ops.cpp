#include "common/pending_ops.hpp"

#include <vector>

namespace quorvel::common::detail {

asio::execution_context::id PendingOps::id;

PendingOps::PendingOps(asio::execution_context& context) : asio::execution_context::service(context) {}

std::uint64_t PendingOps::add(std::weak_ptr<Orphanable> op) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return 0;
  const std::uint64_t key = next_key_++;
  ops_.emplace(key, std::move(op));
  return key;
}

void PendingOps::remove(std::uint64_t key) noexcept {
  std::lock_guard lock(mutex_);
  ops_.erase(key);
}

void PendingOps::shutdown() {
  std::unordered_map<std::uint64_t, std::weak_ptr<Orphanable>> pending;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    pending.swap(ops_);
  }
  // Outside the lock: dropping a handler destroys coroutine frames, whose destructors may start
  // or end other operations.
  for (auto& [key, weak] : pending) {
    if (auto op = weak.lock()) op->orphan();
  }
}

}  // namespace quorvel::common::detail
