#pragma once
// The one way a tool runs a blocking step (file-system work, system queries) off the runtime's
// workers: the job gives the tool's own result type and so does the await, with no nesting.
#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <utility>

#include "common/runtime.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools {

namespace detail {

/// The awaited job's own result; a job the pool lost becomes a plain message. Takes the pool's
/// awaitable (not the closure) into its frame, as the g++ 12 rule (common/runtime.hpp) asks.
template <class Result>
asio::awaitable<Result> settle_blocking(asio::awaitable<Expected<Result, common::Error>> running) {
  Expected<Result, common::Error> done = co_await std::move(running);
  if (!done) co_return Result(unexpected(ToolError::message(done.error().message())));
  co_return std::move(*done);
}

}  // namespace detail

/// Runs `job` on the blocking pool. The job returns Expected<T, ToolError>, and so does the
/// await; a job the pool lost (it threw, or no thread could be started) becomes the plain message
/// "the operation was interrupted: {}". The job owns what it uses: a cancelled call may leave it
/// running. Awaited as the g++ 12 rule (common/runtime.hpp) asks:
///   auto creating = run_blocking(std::move(create));
///   auto created = co_await std::move(creating);
///   if (!created) co_return unexpected(std::move(created.error()));
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job) {
  using Result = std::invoke_result_t<F&>;
  static_assert(std::is_same_v<typename Result::error_type, ToolError>,
                "a tool's blocking job returns Expected<T, ToolError>");
  return detail::settle_blocking<Result>(common::run_blocking(std::move(job)));
}

}  // namespace quorvel::tools
