#include "tools/process/capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tools/process/run_answer.hpp"

namespace quorvel::tools::process {
namespace {

// Byte i of the test stream: a pattern that shows where each kept byte came from.
char pattern_byte(std::uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 4099) % 26); }

struct CaptureCase {
  const char* name;
  std::uint64_t size;
  std::uint64_t tail;  // bytes the tail holds at the end
};

class CaptureSizes : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureSizes, KeepsTheHeadAndARollingTail) {
  const std::uint64_t size = GetParam().size;
  CapturedStream stream;
  std::string chunk;
  for (std::uint64_t at = 0; at < size;) {
    const std::uint64_t n = std::min<std::uint64_t>(kPipeReadSize, size - at);
    chunk.clear();
    for (std::uint64_t i = 0; i < n; ++i) chunk.push_back(pattern_byte(at + i));
    stream.append(chunk);
    at += n;
  }
  EXPECT_EQ(stream.total, size);
  ASSERT_EQ(stream.head.size(), std::min<std::uint64_t>(size, kCaptureHeadBytes));
  ASSERT_EQ(stream.tail.size(), GetParam().tail);
  for (std::uint64_t i = 0; i < stream.head.size(); i += 997) ASSERT_EQ(stream.head[i], pattern_byte(i)) << i;
  const std::uint64_t tail_start = size - stream.tail.size();
  for (std::uint64_t i = 0; i < stream.tail.size(); i += 997) {
    ASSERT_EQ(stream.tail[i], pattern_byte(tail_start + i)) << i;
  }
  ASSERT_EQ(stream.tail.empty() ? 0 : stream.tail.back(), stream.tail.empty() ? 0 : pattern_byte(size - 1));

  const std::string text = finish_capture(stream);
  const std::uint64_t omitted = size - stream.head.size() - stream.tail.size();
  const std::string marker = "\n… [" + std::to_string(omitted) + " bytes omitted] …\n";
  if (omitted == 0) {
    EXPECT_EQ(text, stream.head + stream.tail);
  } else {
    EXPECT_EQ(text, stream.head + marker + stream.tail);
  }
}

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
const CaptureCase kCaptureCases[] = {
    {"Empty", 0, 0},
    {"HeadOnly", 100, 0},
    {"HeadExactlyFull", 256 * KiB, 0},
    {"OneByteOfTail", 256 * KiB + 1, 1},
    {"TailAtItsLimit", 256 * KiB + 4 * MiB, 4 * MiB},
    // Past the limit by one chunk: cut back to 2 MiB, the chunk's bytes included.
    {"TailPastItsLimit", 256 * KiB + 4 * MiB + 16 * KiB, 2 * MiB},
    // 10 MiB: cut back to 2 MiB after 4.27, 6.28 and 8.30 MiB had been read; the last
    // 1785856 bytes came after that.
    {"TenMebibytes", 10 * MiB, 2 * MiB + 1785856},
};

INSTANTIATE_TEST_SUITE_P(Cases, CaptureSizes, ::testing::ValuesIn(kCaptureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Capture, HeadAndTailAreCleanedApart) {
  CapturedStream stream;
  stream.append(std::string(kCaptureHeadBytes - 1, 'h') + "\x1b[3");  // a sequence cut at the border
  stream.append("1mred\r\n\xe2\x9c");
  // The head ends in a lone ESC (dropped); the tail starts with the sequence's rest, shown as
  // text, and ends in a cut character (U+FFFD).
  const std::string text = finish_capture(stream);
  EXPECT_EQ(text.size(), kCaptureHeadBytes - 1 + 11);
  EXPECT_EQ(text.find_first_not_of('h'), kCaptureHeadBytes - 1);
  EXPECT_EQ(text.substr(kCaptureHeadBytes - 1), "[31mred\n\xef\xbf\xbd");
}

struct AnswerCase {
  const char* name;
  std::variant<Exited, TimedOut> ending;
  std::string out;
  std::string err;
  std::size_t max_output;
  std::string expected;
};

class RunAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(RunAnswer, ShowsHowTheCommandEndedAndWhatItPrinted) {
  const auto& c = GetParam();
  EXPECT_EQ(compose_run_answer(c.ending, c.out, c.err, c.max_output), c.expected);
}

const std::string kTimedOut =
    "Timed out after 1800s; the command and every process it started were stopped. For long-running commands such "
    "as servers or watchers, use process_start.";

// With a 200-byte limit and the 22-byte header "Exit code 0 after 0.3s" the budget is
// 200 - 22 - 64 = 114: stdout gets 76 and stderr 38 when both are present, either alone 114.
const AnswerCase kAnswerCases[] = {
    {"ExitWithStdout", Exited{0, 0.3}, "ok\n", "", 49152, "Exit code 0 after 0.3s\n\nstdout:\nok"},
    {"NoOutput", Exited{1, 0.04}, "", "", 49152, "Exit code 1 after 0.0s\n\n(no output)"},
    {"OnlyWhiteSpaceIsNoOutput", Exited{0, 1.26}, "  \n\n", " \n\t", 49152, "Exit code 0 after 1.3s\n\n(no output)"},
    {"OnlyStderr", Exited{2, 0.5}, "\n", "bad\n", 49152, "Exit code 2 after 0.5s\n\nstderr:\nbad"},
    {"BothStreams", Exited{0, 0.06}, "out", "err", 49152, "Exit code 0 after 0.1s\n\nstdout:\nout\n\nstderr:\nerr"},
    {"EndedBySignal", Exited{128 + 9, 2.0}, "", "", 49152, "Exit code 137 after 2.0s\n\n(no output)"},
    {"NegativeCode", Exited{-1, 0.0}, "", "", 49152, "Exit code -1 after 0.0s\n\n(no output)"},
    {"TimedOut", TimedOut{1800}, "started\n", "", 49152, kTimedOut + "\n\nstdout:\nstarted"},
    {"TwoToOneSplit", Exited{0, 0.3}, std::string(100, 'o'), std::string(100, 'e'), 200,
     "Exit code 0 after 0.3s\n\nstdout:\n" + std::string(19, 'o') + "\n… [24 bytes omitted] …\n" +
         std::string(57, 'o') + "\n\nstderr:\n" + std::string(9, 'e') + "\n… [62 bytes omitted] …\n" +
         std::string(29, 'e')},
    {"AloneTakesTheWholeBudget", Exited{0, 0.3}, "", std::string(200, 'e'), 200,
     "Exit code 0 after 0.3s\n\nstderr:\n" + std::string(28, 'e') + "\n… [86 bytes omitted] …\n" +
         std::string(86, 'e')},
    {"BudgetBelowZeroIsZero", Exited{0, 0.3}, "out", "", 10,
     "Exit code 0 after 0.3s\n\nstdout:\n\n… [3 bytes omitted] …\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunAnswer, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::tools::process
