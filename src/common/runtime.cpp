#include "common/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace quorvel::common {

namespace {
constexpr auto kKeepAlive = std::chrono::seconds(10);

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }
}  // namespace

Runtime::Runtime(std::size_t workers) : work_(io_.get_executor()) {
  threads_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] {
        name_this_thread("qv-worker");
        io_.run();
      });
    }
  } catch (...) {
    // A worker that could not be started fails the whole runtime; the ones already running are
    // stopped and joined first (a joinable thread destroyed with the vector ends the process).
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

BlockingPool& BlockingPool::shared() {
  // Never destroyed: detached pool threads may still run while the process exits.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

Expected<void, Error> BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));
  const std::size_t waiting = queue_.size() - queue_head_;
  if (waiting > idle_ && threads_ < kMaxThreads) {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error& failure) {
      if (threads_ == 0) {
        queue_.pop_back();
        return unexpected(Error(errno_text(failure.code().value())));
      }
    }
  }
  ready_.notify_one();
  return {};
}

void BlockingPool::work() {
  name_this_thread("qv-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woke = ready_.wait_for(lock, kKeepAlive, [this] { return queue_head_ < queue_.size(); });
    --idle_;
    if (!woke) {
      --threads_;
      return;
    }
    auto job = std::move(queue_[queue_head_++]);
    if (queue_head_ == queue_.size()) {
      queue_.clear();
      queue_head_ = 0;
    }
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

namespace detail {
std::string interrupted_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("the operation was interrupted: {}", e.what());
  } catch (...) {
    return "the operation was interrupted: the job failed";
  }
}
}  // namespace detail

}  // namespace quorvel::common
