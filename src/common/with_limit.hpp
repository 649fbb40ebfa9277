#pragma once
// Awaiting an operation for a bounded time. The operation must be one whose cancellation is
// safe (our channels' waits, run_blocking, timers): when the limit passes first it is cancelled
// and its value, if any, is not taken. Run it on a strand, as every race of waits must be.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace quorvel::common {

namespace asio = boost::asio;

/// The operation's value, or nothing when `deadline` came first.
template <class T>
asio::awaitable<std::optional<T>> until_deadline(asio::awaitable<T> operation,
                                                 std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto race = std::move(operation) || timer.async_wait(asio::use_awaitable);
  auto result = co_await std::move(race);
  if (result.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

/// The operation's value, or nothing when `limit` passed first.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation, std::chrono::nanoseconds limit) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  return until_deadline(std::move(operation), deadline);
}

}  // namespace quorvel::common
