#pragma once
// Helpers for tests of coroutine code on a real Runtime.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <utility>
#include <variant>

#include "common/runtime.hpp"
#include "common/with_limit.hpp"

namespace quorvel::test {

namespace asio = boost::asio;

/// Starts `task` on a strand of its own (as every task that races waits must run) and returns its future.
template <class T>
std::future<T> spawn_on_strand(common::Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(runtime.context()), std::move(task), asio::use_future);
}

using common::within;

/// Lets every handler already queued on the current executor run first.
inline asio::awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

/// Yields until `done()` holds, at most `rounds` times; whether it held.
template <class Predicate>
asio::awaitable<bool> yield_until(Predicate done, int rounds = 1000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) co_return true;
    co_await yield();
  }
  co_return done();
}

/// Whether the future has its value (or exception) already.
template <class T>
bool is_ready(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace quorvel::test
