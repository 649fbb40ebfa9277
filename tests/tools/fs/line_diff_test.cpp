/*
 * Checks the line diff and the unified diff against independent references. diff_lines is run on
 * thousands of seeded random inputs; apply replays each script while asserting its indices, and
 * lcs_length gives the fewest edits the script must reach. unified_diff output is read back by the
 * small patch reader, which checks every context line and hunk range and counts changed lines
 * against the same LCS bound. split_lines and a set of golden renderings fix line boundaries,
 * context width, hunk merging, range syntax and the no-newline marker exactly.
 */
#include "tools/fs/line_diff.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace quorvel::tools::fs {
namespace {

std::string numbered_lines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

/// Applies a script to the old lines; checks every op refers to the right places.
std::vector<std::string_view> apply(const std::vector<DiffOp>& ops, const std::vector<std::string_view>& old_lines,
                                    const std::vector<std::string_view>& new_lines) {
  // i and j are the next unconsumed old and new lines; each op must start exactly there, so the
  // script has to be contiguous with no gaps or overlaps.
  std::vector<std::string_view> out;
  std::size_t i = 0, j = 0;
  for (const DiffOp& op : ops) {
    EXPECT_EQ(op.old_index, i);
    EXPECT_EQ(op.new_index, j);
    switch (op.kind) {
      case DiffOp::Kind::Equal:
        // An Equal run is copied from the old side only after each line is checked against the new
        // side, so an Equal that pairs unequal lines fails here.
        for (std::size_t k = 0; k < op.old_len; ++k) {
          EXPECT_EQ(old_lines[i + k], new_lines[j + k]);
          out.push_back(old_lines[i + k]);
        }
        i += op.old_len;
        j += op.new_len;
        break;
      // A Delete copies nothing and only skips old lines; the caller's comparison with the new
      // lines catches a delete of the wrong length.
      case DiffOp::Kind::Delete: i += op.old_len; break;
      case DiffOp::Kind::Insert:
        for (std::size_t k = 0; k < op.new_len; ++k) out.push_back(new_lines[j + k]);
        j += op.new_len;
        break;
    }
  }
  // Every old line must be consumed; the new side is checked when the caller compares the returned
  // lines with the new lines.
  EXPECT_EQ(i, old_lines.size());
  return out;
}

// table[i][j] is the longest common subsequence of the first i lines of a and the first j lines of
// b, in O(|a|·|b|) time and memory. The fewest inserts plus deletes is |a| + |b| − 2·LCS: for a =
// (a, b) and b = (b, a) the LCS is 1, so 2 edits.
std::size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<std::size_t>> table(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      table[i][j] = a[i - 1] == b[j - 1] ? table[i - 1][j - 1] + 1 : std::max(table[i - 1][j], table[i][j - 1]);
    }
  }
  return table[a.size()][b.size()];
}

TEST(DiffLines, ScriptIsCorrectAndMinimalOnRandomInputs) {
  // Small alphabets give many equal lines and many equally short scripts: the cases where a
  // middle-snake search that stops early or overshoots would return a longer script.
  std::mt19937 rng(12345);
  const std::string letters[] = {"a\n", "b\n", "c\n", "d\n"};
  for (int round = 0; round < 3000; ++round) {
    // Every third round allows up to 40 lines per side, the others up to 12.
    std::uniform_int_distribution<int> length(0, round % 3 == 0 ? 40 : 12);
    std::uniform_int_distribution<int> alphabet(1, 4);
    // With an alphabet of 1 every line is the same, so the script must be pure Equal plus one
    // Insert or Delete of the length difference.
    const int used = alphabet(rng);
    std::vector<std::string_view> a, b;
    for (int n = length(rng); n > 0; --n) a.push_back(letters[rng() % used]);
    for (int n = length(rng); n > 0; --n) b.push_back(letters[rng() % used]);

    const auto ops = diff_lines(a, b);
    ASSERT_EQ(apply(ops, a, b), b);
    std::size_t edits = 0;
    for (const DiffOp& op : ops) {
      if (op.kind == DiffOp::Kind::Delete) edits += op.old_len;
      if (op.kind == DiffOp::Kind::Insert) edits += op.new_len;
    }
    // Counting deleted and inserted lines and comparing with the LCS bound proves the script is
    // not just valid but minimal.
    ASSERT_EQ(edits, a.size() + b.size() - 2 * lcs_length(a, b)) << "round " << round;
  }
}

/// Applies a unified diff to the old text, checking every context and removed line against it
/// and every hunk's ranges; returns the new text, and counts the changed lines.
std::string patch(const std::string& old_text, const std::string& diff, std::size_t& changed) {
  const auto old_lines = split_lines(old_text);
  std::vector<std::string> body;  // the diff's lines, each with its LF
  for (std::string_view line : split_lines(diff)) body.emplace_back(line);
  std::string out;
  std::size_t next_old = 0;  // 0-based index of the next old line not yet copied
  // The body starts at index 2 because the first two lines are the "---" and "+++" headers.
  std::size_t i = 2;         // after the two header lines
  changed = 0;
  while (i < body.size()) {
    // Lengths default to 1 because a unified header leaves out ",1"; the four sscanf forms try
    // each mix of present and absent lengths. For "@@ -0,0 +1 @@" the first form stops at the
    // space after "+1" and returns 3, the second stops at "-0," and returns 1, and the third
    // matches with old_start 0, old_len 0, new_start 1 and new_len 1.
    unsigned old_start = 0, old_len = 1, new_start = 0, new_len = 1;
    const std::string& header = body[i++];
    if (std::sscanf(header.c_str(), "@@ -%u,%u +%u,%u @@", &old_start, &old_len, &new_start, &new_len) != 4) {
      int got = std::sscanf(header.c_str(), "@@ -%u +%u,%u @@", &old_start, &new_start, &new_len);
      if (got != 3) {
        old_len = 1;
        got = std::sscanf(header.c_str(), "@@ -%u,%u +%u @@", &old_start, &old_len, &new_start);
        new_len = 1;
        if (got != 3) std::sscanf(header.c_str(), "@@ -%u +%u @@", &old_start, &new_start);
      }
    }
    // An empty old range names the line before the insertion point, so its start is already the
    // 0-based index of the next old line. Otherwise the 1-based start is converted, so "@@ -7,7"
    // begins at index 6.
    const std::size_t first = old_len == 0 ? old_start : old_start - 1;
    EXPECT_GE(first, next_old) << header;
    // Unchanged old lines between the previous hunk and this one are copied through untouched.
    for (; next_old < first; ++next_old) out += old_lines[next_old];
    std::size_t seen_old = 0, seen_new = 0;
    while (i < body.size() && body[i][0] != '@') {
      std::string line = body[i++].substr(1);
      const char tag = body[i - 1][0];
      // The marker means the previous line had no LF in its file, so the LF that split_lines kept
      // on the diff line is dropped before it is compared or copied.
      if (i < body.size() && body[i] == "\\ No newline at end of file\n") {
        line.pop_back();
        ++i;
      }
      // Context and removed lines both come from the old text and must match it in order.
      if (tag != '+') {
        EXPECT_EQ(line, old_lines[next_old]) << header;
        ++next_old;
        ++seen_old;
      }
      if (tag != '-') {
        out += line;
        ++seen_new;
      }
      // Only "+" and "-" lines count as changed, which is the number the test compares with the
      // LCS minimum.
      if (tag != ' ') ++changed;
    }
    // The header's lengths must equal the lines actually seen, which checks the range arithmetic,
    // including ",0" for an empty side.
    EXPECT_EQ(seen_old, old_len) << header;
    EXPECT_EQ(seen_new, new_len) << header;
  }
  // Old lines after the last hunk are copied unchanged to finish the new text.
  for (; next_old < old_lines.size(); ++next_old) out += old_lines[next_old];
  return out;
}

TEST(UnifiedDiffRandom, PatchesBackToTheNewTextWithTheFewestChangedLines) {
  // Small alphabets and optional final line feeds exercise the trimming of common head and tail
  // (which must cut at line boundaries) and the hunk ranges against a plain patch applier.
  std::mt19937 rng(4242);
  // Pieces that share letters, such as "ab" and "ba", give many near-equal lines and many equally
  // short diffs.
  const std::string pieces[] = {"a", "b", "c", "ab", "ba"};
  for (int round = 0; round < 2000; ++round) {
    auto make = [&] {
      std::string text;
      for (int n = static_cast<int>(rng() % 30); n > 0; --n) text += pieces[rng() % 5] + "\n";
      // One text in three ends without a final LF, which exercises the no-newline marker.
      if (rng() % 3 == 0) text += pieces[rng() % 5];
      return text;
    };
    const std::string a = make();
    std::string b = a;
    // Each change replaces up to two bytes at a random offset with a short piece that may carry an
    // LF. It can cut a line in two or join two lines, so shared head and tail bytes may fall
    // inside a line.
    for (int n = static_cast<int>(rng() % 4); n > 0 && !b.empty(); --n) {  // a few local changes
      const std::size_t at = rng() % b.size();
      b.replace(at, rng() % 3, pieces[rng() % 5].substr(0, rng() % 3) + (rng() % 2 ? "\n" : ""));
    }
    // Every fifth round uses an unrelated second text, so the diffs are large and have many hunks.
    if (round % 5 == 0) b = make();
    const std::string diff = unified_diff(a, b, "f");
    // Equal line lists mean equal texts, and the diff must then be empty, with no headers either.
    if (split_lines(a) == split_lines(b)) {
      EXPECT_EQ(diff, "");
      continue;
    }
    std::size_t changed = 0;
    ASSERT_EQ(patch(a, diff, changed), b) << "round " << round << "\n" << diff;
    const auto old_lines = split_lines(a), new_lines = split_lines(b);
    // The count of "+" and "-" lines must reach the LCS minimum, so trimming the common head and
    // tail never makes the diff larger.
    EXPECT_EQ(changed, old_lines.size() + new_lines.size() - 2 * lcs_length(old_lines, new_lines)) << diff;
  }
}

// Lines keep their terminators, a lone CR does not end a line, and a last piece with no LF is
// still a line; an empty text has no lines.
TEST(SplitLines, CarriageReturnsStayAndTheLastPieceIsALine) {
  EXPECT_EQ(split_lines(""), std::vector<std::string_view>{});
  EXPECT_EQ(split_lines("a\r\nb\rc"), (std::vector<std::string_view>{"a\r\n", "b\rc"}));
  EXPECT_EQ(split_lines("\n\n"), (std::vector<std::string_view>{"\n", "\n"}));
}

struct UnifiedCase {
  const char* name;
  std::string old_text;
  std::string new_text;
  std::string expected;
};

class UnifiedDiff : public ::testing::TestWithParam<UnifiedCase> {};

TEST_P(UnifiedDiff, RendersExactly) {
  const auto& c = GetParam();
  // The one path given is printed in both the "---" and "+++" headers.
  EXPECT_EQ(unified_diff(c.old_text, c.new_text, "/w/f.txt"), c.expected);
}

// Line `changed` is replaced by "CHANGED"; every other line matches numbered_lines.
std::string with_line(int from, int to, int changed) {
  std::string text;
  for (int i = from; i <= to; ++i) text += i == changed ? "CHANGED\n" : "line " + std::to_string(i) + "\n";
  return text;
}

// Each changed line keeps its number, "CHANGED 4", so two changed lines stay distinct from each
// other.
std::string with_lines(int count, std::vector<int> changed) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    const bool hit = std::find(changed.begin(), changed.end(), i) != changed.end();
    text += hit ? "CHANGED " + std::to_string(i) + "\n" : "line " + std::to_string(i) + "\n";
  }
  return text;
}

// The goldens fix three lines of context on each side. Changes 6 lines apart merge into one hunk
// because their contexts touch, while 7 apart give two hunks. A one-line range is written without
// ",1" and an empty range as ",0".
INSTANTIATE_TEST_SUITE_P(
    Golden, UnifiedDiff,
    ::testing::Values(
        UnifiedCase{"Identical", "a\nb\n", "a\nb\n", ""},
        UnifiedCase{"MidFile", numbered_lines(1, 20), with_line(1, 20, 10),
                    "--- /w/f.txt\n+++ /w/f.txt\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+CHANGED\n"
                    " line 11\n line 12\n line 13\n"},
        // Changes at lines 4 and 11 leave 6 unchanged lines between them: one hunk.
        UnifiedCase{"MergedAtAGapOfSix", numbered_lines(1, 20), with_lines(20, {4, 11}),
                    "--- /w/f.txt\n+++ /w/f.txt\n@@ -1,14 +1,14 @@\n line 1\n line 2\n line 3\n-line 4\n"
                    "+CHANGED 4\n line 5\n line 6\n line 7\n line 8\n line 9\n line 10\n-line 11\n+CHANGED 11\n"
                    " line 12\n line 13\n line 14\n"},
        // Lines 4 and 12 leave 7 between them: two hunks.
        UnifiedCase{"SplitAtAGapOfSeven", numbered_lines(1, 20), with_lines(20, {4, 12}),
                    "--- /w/f.txt\n+++ /w/f.txt\n@@ -1,7 +1,7 @@\n line 1\n line 2\n line 3\n-line 4\n"
                    "+CHANGED 4\n line 5\n line 6\n line 7\n@@ -9,7 +9,7 @@\n line 9\n line 10\n line 11\n"
                    "-line 12\n+CHANGED 12\n line 13\n line 14\n line 15\n"},
        UnifiedCase{"NoFinalNewline", "a\nb\nc", "a\nb\nd",
                    "--- /w/f.txt\n+++ /w/f.txt\n@@ -1,3 +1,3 @@\n a\n b\n-c\n\\ No newline at end of file\n+d\n"
                    "\\ No newline at end of file\n"},
        UnifiedCase{"NewlineAddedAtTheEnd", "a\nb", "a\nb\n",
                    "--- /w/f.txt\n+++ /w/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
        UnifiedCase{"DeletingEverything", "one\ntwo\nthree\n", "",
                    "--- /w/f.txt\n+++ /w/f.txt\n@@ -1,3 +0,0 @@\n-one\n-two\n-three\n"},
        UnifiedCase{"FillingAnEmptyFile", "", "only\n", "--- /w/f.txt\n+++ /w/f.txt\n@@ -0,0 +1 @@\n+only\n"},
        UnifiedCase{"OneLineRanges", "x\n", "y\n", "--- /w/f.txt\n+++ /w/f.txt\n@@ -1 +1 @@\n-x\n+y\n"},
        // An insertion after line 5 of 10: the empty old range is written as the line before it.
        UnifiedCase{"PureInsertion", numbered_lines(1, 10), numbered_lines(1, 5) + "new\n" + numbered_lines(6, 10),
                    "--- /w/f.txt\n+++ /w/f.txt\n@@ -3,6 +3,7 @@\n line 3\n line 4\n line 5\n+new\n line 6\n"
                    " line 7\n line 8\n"},
        // The common tail starts inside a line on one side: the whole line still counts as changed.
        UnifiedCase{"SharedTailInsideALine", "x\nab\n", "x\nb\n",
                    "--- /w/f.txt\n+++ /w/f.txt\n@@ -1,2 +1,2 @@\n x\n-ab\n+b\n"},
        UnifiedCase{"CarriageReturnsKept", "a\r\nb\r\n", "a\r\nc\r\n",
                    "--- /w/f.txt\n+++ /w/f.txt\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"}),
    [](const ::testing::TestParamInfo<UnifiedCase>& info) { return std::string(info.param.name); });

TEST(UnifiedDiffLarge, OneChangedLineInAHugeTextIsFoundWithItsLineNumber) {
  std::string old_text, new_text;
  for (int i = 1; i <= 400000; ++i) {
    const std::string line = "row " + std::to_string(i) + " of a large generated file\n";
    old_text += line;
    new_text += i == 250000 ? std::string("edited row\n") : line;
  }
  EXPECT_EQ(unified_diff(old_text, new_text, "big"),
            "--- big\n+++ big\n@@ -249997,7 +249997,7 @@\n row 249997 of a large generated file\n"
            " row 249998 of a large generated file\n row 249999 of a large generated file\n"
            "-row 250000 of a large generated file\n+edited row\n row 250001 of a large generated file\n"
            " row 250002 of a large generated file\n row 250003 of a large generated file\n");
}

}  // namespace
}  // namespace quorvel::tools::fs
