/*
 * Checks GitCapture, which takes git output in chunks, against a reference that does the same work
 * on the whole output at once. In cut mode, feeding bytes through append in chunks of any size and
 * then calling finish must match the reference. The reference decodes everything as lossy UTF-8,
 * trims trailing white space and truncates to the budget. Fixed rows aim at the edges, and seeded
 * random rows cover the rest. In whole mode the capture keeps every byte up to a cap and reports
 * overflowed once more bytes arrive.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/utf.hpp"
#include "tools/git/capture.hpp"
#include "tools/output_limits.hpp"

namespace quorvel::tools::git {
namespace {

// The slow, obviously right road: decode everything, trim, cut.
std::string oracle(const std::string& bytes, std::size_t budget) {
  return truncate_output(common::trim_white_space_end(common::utf8_lossy(bytes)), budget);
}

// Bytes go in pieces of chunk bytes, with a shorter last piece, so multibyte sequences and invalid
// bytes get split across append calls.
std::string captured(const std::string& bytes, std::size_t budget, std::size_t chunk) {
  GitCapture capture = GitCapture::cut(budget);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) capture.append(std::string_view(bytes).substr(at, chunk));
  return capture.finish();
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct CutCase {
  const char* name;
  std::string bytes;
  std::size_t budget;
};

const CutCase kCutCases[] = {
    {"empty", "", 100},
    {"blank_only", "  \n\t\n", 100},
    {"fits", "diff --git a b\n+x\n\n\n", 100},
    {"exactly_budget", std::string(100, 'x'), 100},
    {"budget_plus_one", std::string(101, 'x'), 100},
    {"multibyte_at_both_cuts", repeat("\xE2\x82\xAC", 400000), 1001},
    {"invalid_bytes_everywhere", repeat("ok\xFF\xC3(\xF0\x9F\x98", 100000), 4096},
    {"huge_with_trailing_blank_lines", repeat("+line\n", 300000) + repeat("\n", 30000), 49152},
    {"unicode_white_space_tail", repeat("a", 500000) + repeat("\xE2\x80\xA8 ", 1000), 49152},
};

TEST(GitCaptureCut, MatchesCuttingTheWholeOutput) {
  for (const CutCase& row : kCutCases) {
    for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{7}, std::size_t{4096}}) {
      if (chunk == 7 && row.bytes.size() > 200000) continue;  // byte-sized chunks are slow on big rows
      SCOPED_TRACE(std::string(row.name) + " chunk " + std::to_string(chunk));
      EXPECT_EQ(captured(row.bytes, row.budget, chunk), oracle(row.bytes, row.budget));
    }
  }
}

TEST(GitCaptureCut, RandomOutputsMatch) {
  // The fixed seed makes a failing round repeat with the same bytes, budget and chunk size.
  std::mt19937 random(19);
  // Valid sequences of one to four bytes are mixed with a lone invalid byte and a cut-off
  // three-byte prefix, so invalid input and white space can land at any cut.
  const std::string alphabet[] = {"a", " ", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82"};
  for (int round = 0; round < 40; ++round) {
    std::string bytes;
    const std::size_t length = random() % 300000;
    while (bytes.size() < length) bytes += alphabet[random() % std::size(alphabet)];
    const std::size_t budget = 16 + random() % 5000;
    const std::size_t chunk = 1 + random() % 70000;
    SCOPED_TRACE(round);
    EXPECT_EQ(captured(bytes, budget, chunk), oracle(bytes, budget));
  }
}

TEST(GitCaptureWhole, KeepsEveryByteUpToTheCap) {
  GitCapture fits = GitCapture::whole(8);
  // The invalid byte turns into U+FFFD at finish, yet 3 + 5 = 8 bytes still fit the cap of 8.
  fits.append("ab\xFF");
  fits.append("cdefg");
  EXPECT_FALSE(fits.overflowed());
  EXPECT_EQ(fits.finish(), "ab\uFFFDcdefg");

  GitCapture over = GitCapture::whole(8);
  // 4 + 5 = 9 bytes pass the cap of 8, so overflowed becomes true.
  over.append("abcd");
  over.append("efghi");
  EXPECT_TRUE(over.overflowed());
}

}  // namespace
}  // namespace quorvel::tools::git
