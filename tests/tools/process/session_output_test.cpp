/*
 * Checks the capped output buffer of a session. Appends are addressed by absolute byte positions,
 * and a read that starts behind the kept window reports how many bytes were dropped. A
 * subscription wakes only on appends made after it was taken. The wake test runs a coroutine on a
 * runtime strand while a plain thread appends, so the wakeup crosses threads.
 */
#include "tools/process/session_output.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/async.hpp"

namespace quorvel::tools::process {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kKept = SessionOutput::kKeptBytes;

TEST(SessionOutput, ReadsFromAbsolutePositionsAndCountsWhatTheCapDropped) {
  SessionOutput output;
  output.append("hello ");
  output.append("world");
  auto since = output.read_since(6);
  EXPECT_EQ(since.bytes, "world");
  EXPECT_EQ(since.end, 11u);
  EXPECT_EQ(since.skipped, 0u);
  EXPECT_EQ(output.read_since(11).bytes, "");

  // Past the cap the oldest bytes go; a reader behind them learns how many it lost.
  output.append(std::string(kKept, 'x'));
  since = output.read_since(0);
  // "hello world" is 11 bytes, and kKept more x's leave exactly kKept kept, so the first 11 are
  // dropped: skipped is 11 and end is kKept + 11.
  EXPECT_EQ(since.skipped, 11u);
  EXPECT_EQ(since.bytes.size(), kKept);
  EXPECT_EQ(since.end, kKept + 11);
  EXPECT_EQ(output.state().end, kKept + 11);
  EXPECT_FALSE(output.state().eof);
}

TEST(SessionOutput, StreamingPastTwiceTheCapKeepsTheNewestBytesInOrder) {
  SessionOutput output;
  std::string all;
  // Each chunk starts with its index and repeats a changing letter, so a reordered or misplaced
  // drop shows up in the compare; three caps' worth wraps the buffer more than twice.
  for (int i = 0; all.size() < 3 * kKept; ++i) {
    const std::string chunk = std::to_string(i) + std::string(8000, static_cast<char>('a' + i % 26));
    output.append(chunk);
    all += chunk;
  }
  const auto since = output.read_since(0);
  EXPECT_EQ(since.bytes, all.substr(all.size() - kKept));
  EXPECT_EQ(since.skipped, all.size() - kKept);
  EXPECT_EQ(since.end, all.size());
}

// Registers, checks that an earlier append does not count, then has another thread append.
asio::awaitable<bool> wake_after_registration(SessionOutput* output, std::thread* writer) {
  auto wake = output->subscribe();
  // This 50 ms wait must time out, because "before" was appended before subscribe and must not
  // wake it.
  auto early = co_await test::within(wake.changed(), std::chrono::milliseconds(50));
  if (early) co_return false;
  *writer = std::thread([output] { output->append("after"); });
  auto woken = co_await test::within(wake.changed(), std::chrono::seconds(10));
  co_return woken.has_value();
}

TEST(SessionOutput, WakesOnlyRegistrationsMadeBeforeTheChange) {
  common::Runtime runtime;
  SessionOutput output;
  output.append("before");
  std::thread writer;
  EXPECT_TRUE(test::spawn_on_strand(runtime, wake_after_registration(&output, &writer)).get());
  writer.join();
  output.finish();
  EXPECT_TRUE(output.state().eof);
}

}  // namespace
}  // namespace quorvel::tools::process
