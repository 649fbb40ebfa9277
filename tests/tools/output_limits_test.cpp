#include "tools/output_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::tools {
namespace {

std::string marker(std::size_t omitted) { return "\n\u2026 [" + std::to_string(omitted) + " bytes omitted] \u2026\n"; }

TEST(TruncateOutput, KeepsHeadAndTailOnCharacterBoundaries) {
  const std::string euro = "\u20AC";  // three bytes
  struct Case {
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"abcdef", 6, "abcdef"},                                    // exactly the budget
      {"abcdefg", 6, "a" + marker(1) + "cdefg"},                  // one byte more: head 6/4, tail 5
      {"hello", 0, marker(5)},                                    // nothing kept
      {"abcdef", 3, marker(3) + "def"},                           // head empty, tail three bytes
      {euro + "b", 3, marker(3) + "b"},                           // tail start inside a character moves forward
      {"a" + euro + "bcdefghij", 8, "a" + marker(6) + "efghij"},  // head end inside a character moves back
      {"abc" + euro + euro + "x", 8, "ab" + marker(4) + euro + "x"},
      {euro + euro + euro, 2, marker(9)},  // no boundary within either budget
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_output(c.text, c.budget), c.expected) << testing::PrintToString(c.text) << " / " << c.budget;
  }
}

TEST(TruncateLine, CountsCharactersNotBytes) {
  const std::string marker = "\u2026 [line truncated]";
  struct Case {
    std::string line;
    std::size_t max_chars;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", 1, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + marker},
      {"\u00E9\u00E9\u00E9", 3, "\u00E9\u00E9\u00E9"},
      {"\u00E9\u00E9\u00E9\u00E9", 3, "\u00E9\u00E9\u00E9" + marker},
      {"\U0001F600\U0001F600", 1, "\U0001F600" + marker},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_line(c.line, c.max_chars), c.expected) << c.line << " / " << c.max_chars;
  }
}

}  // namespace
}  // namespace quorvel::tools
