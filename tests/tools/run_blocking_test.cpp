/*
 * Runs a job through run_blocking and checks what the awaiting coroutine receives: the job's
 * value, the job's own error, or, when the job throws, an error reading "the operation was
 * interrupted: " followed by the exception text.
 */
#include "tools/run_blocking.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quorvel::tools {
namespace {

// which selects the outcome: 0 returns 7, 1 returns an error, and 2 throws.
asio::awaitable<std::string> outcome_of(int which) {
  auto job = [which]() -> Expected<int, ToolError> {
    if (which == 1) return unexpected(ToolError::message("the job said no"));
    if (which == 2) throw std::runtime_error("boom");
    return 7;
  };
  auto running = run_blocking(std::move(job));
  auto done = co_await std::move(running);
  co_return done ? std::to_string(*done) : done.error().text();
}

TEST(ToolRunBlocking, GivesTheJobsOwnResultAndALostJobAsAMessage) {
  common::Runtime runtime(1);
  EXPECT_EQ(runtime.block_on(outcome_of(0)), "7");
  EXPECT_EQ(runtime.block_on(outcome_of(1)), "the job said no");
  EXPECT_EQ(runtime.block_on(outcome_of(2)), "the operation was interrupted: boom");
}

}  // namespace
}  // namespace quorvel::tools
