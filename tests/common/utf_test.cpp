#include "common/utf.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorvel::common {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"\xF0\x9F\x98\x41", kFffd + "A"},                    // truncated 4-byte sequence: one replacement
      {"\xC0\x80", kFffd + kFffd},                          // overlong lead C0 is never valid
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},              // E0 needs A0..BF next
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // an encoded surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF5\x80", kFffd + kFffd},
      {"\x80\xBF", kFffd + kFffd},  // lone continuation bytes
      {"a\xE2\x82", "a" + kFffd},   // cut at the end of the input
      {"\xE2\x82"
       "b\xE2",
       kFffd + "b" + kFffd},
      {"\xFF", kFffd},
      {"\xF1\x80\x80\xE1\x80\xC2", kFffd + kFffd + kFffd},
      {"x\0y"s, "x\0y"s},  // NUL is a character like any other
  };
  for (const auto& c : cases) {
    bool replaced = true;
    EXPECT_EQ(utf8_lossy(c.input, &replaced), c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(replaced, c.input != c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(utf8_scalar_count(c.input), utf8_scalar_count(c.expected)) << testing::PrintToString(c.input);
  }
}

// The obvious road: one decode_utf8_step per character.
std::string lossy_step_by_step(std::string_view bytes, bool& replaced, std::size_t& valid_prefix) {
  std::string out;
  replaced = false;
  valid_prefix = bytes.size();
  for (std::size_t offset = 0; offset < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, offset);
    if (step.valid) {
      out.append(bytes.substr(offset, step.length));
    } else {
      if (!replaced) valid_prefix = offset;
      replaced = true;
      append_utf8(out, kReplacementCharacter);
    }
    offset += step.length;
  }
  return out;
}

TEST(Utf8Lossy, WordAtATimeRoadMatchesTheStepByStepRoad) {
  // Bytes around every boundary of the decoding table, between ASCII runs long enough to take
  // the eight-byte skip at every alignment.
  const std::string edges = "\x7F\x80\x8F\x90\x9F\xA0\xBF\xC0\xC1\xC2\xDF\xE0\xE1\xEC\xED\xEE\xEF\xF0\xF1\xF4\xF5\xFF";
  std::mt19937 random(20261214);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int pieces = static_cast<int>(random() % 8);
    for (int piece = 0; piece < pieces; ++piece) {
      bytes.append(random() % 19, 'a');
      for (unsigned n = random() % 5; n > 0; --n) bytes += edges[random() % edges.size()];
    }
    bool replaced = false;
    std::size_t valid = 0;
    const std::string expected = lossy_step_by_step(bytes, replaced, valid);
    bool fast_replaced = !replaced;
    ASSERT_EQ(utf8_lossy(bytes, &fast_replaced), expected) << testing::PrintToString(bytes);
    ASSERT_EQ(fast_replaced, replaced) << testing::PrintToString(bytes);
    ASSERT_EQ(valid_utf8_prefix(bytes), valid) << testing::PrintToString(bytes);
    ASSERT_EQ(is_valid_utf8(bytes), !replaced) << testing::PrintToString(bytes);
  }
}

TEST(Utf8Count, CountsScalarsAndFindsPrefixes) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(utf8_scalar_count(text), 4u);
  EXPECT_EQ(utf8_prefix_length(text, 0), 0u);
  EXPECT_EQ(utf8_prefix_length(text, 2), 3u);
  EXPECT_EQ(utf8_prefix_length(text, 3), 7u);
  EXPECT_EQ(utf8_prefix_length(text, 4), std::nullopt);  // exactly four characters: nothing to cut
  EXPECT_EQ(utf8_prefix_length(text, 9), std::nullopt);
}

TEST(Utf8Boundaries, MoveToTheStartOfACharacter) {
  const std::string text =
      "a\xE2\x82\xAC"
      "b";  // a € b
  const std::vector<bool> boundary = {true, true, false, false, true, true};
  for (std::size_t i = 0; i < boundary.size(); ++i) EXPECT_EQ(is_char_boundary(text, i), boundary[i]) << i;
  EXPECT_FALSE(is_char_boundary(text, 6));
  EXPECT_EQ(floor_char_boundary(text, 3), 1u);
  EXPECT_EQ(floor_char_boundary(text, 4), 4u);
  EXPECT_EQ(floor_char_boundary(text, 99), 5u);
  EXPECT_EQ(ceil_char_boundary(text, 2), 4u);
  EXPECT_EQ(ceil_char_boundary(text, 1), 1u);
  EXPECT_EQ(ceil_char_boundary(text, 99), 5u);
  EXPECT_EQ(floor_char_boundary("\xE2\x82\xAC", 2), 0u);
}

TEST(WhiteSpace, HasExactlyTheTwentyFiveUnicodeCodePoints) {
  std::vector<char32_t> found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) found.push_back(c);
  }
  const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                          0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(found, expected);
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceButNotLookalikes) {
  struct Case {
    std::string input;
    std::string both;
    std::string start;
    std::string end;
  };
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const std::string zwsp = "\xE2\x80\x8B";  // zero width space: not White_Space
  const std::string nel = "\xC2\x85";
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {" a b ", "a b", "a b ", " a b"},
      {nbsp + "x" + ideographic, "x", "x" + ideographic, nbsp + "x"},
      {nel + "x\v\f", "x", "x\v\f", nel + "x"},
      {zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
      {"\x1Fx\x1C", "\x1Fx\x1C", "\x1Fx\x1C", "\x1Fx\x1C"},  // isspace's separators are not White_Space
      {" \xC2 ", "\xC2", "\xC2 ", " \xC2"},                  // an ill-formed byte is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.both) << testing::PrintToString(c.input);
    EXPECT_EQ(trim_white_space_start(c.input), c.start) << testing::PrintToString(c.input);
    EXPECT_EQ(trim_white_space_end(c.input), c.end) << testing::PrintToString(c.input);
  }
}

TEST(Utf16, EncodesAndDecodesBothByteOrders) {
  struct Case {
    std::string text;
    std::string little;
    std::string big;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"A\xC3\xA9", "A\0\xE9\0"s, "\0A\0\xE9"s},
      {"\xE2\x82\xAC", "\xAC\x20", "\x20\xAC"},
      {"\xF0\x9F\x98\x80", "\x3D\xD8\x00\xDE"s, "\xD8\x3D\xDE\x00"s},  // surrogate pair
      {"\xEF\xBF\xBF", "\xFF\xFF", "\xFF\xFF"},
      {"\0"s, "\0\0"s, "\0\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_utf16(c.text, ByteOrder::LittleEndian), c.little) << testing::PrintToString(c.text);
    EXPECT_EQ(encode_utf16(c.text, ByteOrder::BigEndian), c.big) << testing::PrintToString(c.text);
    EXPECT_EQ(decode_utf16(c.little, ByteOrder::LittleEndian), c.text) << testing::PrintToString(c.text);
    EXPECT_EQ(decode_utf16(c.big, ByteOrder::BigEndian), c.text) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(encode_utf16("a\xFF", ByteOrder::LittleEndian), "a\0\xFD\xFF"s);  // ill-formed input as U+FFFD
}

TEST(Utf16, StrictDecodingRefusesBrokenUnits) {
  const std::vector<std::string> broken_little = {
      "a"s,                         // odd length
      "a\0b"s,                      // odd length after whole units
      "\x3D\xD8"s,                  // high surrogate at the end
      "\x3D\xD8\x41\x00"s,          // high surrogate followed by a letter
      "\x00\xDE\x3D\xD8"s,          // low before high
      "\x00\xDE"s,                  // lone low surrogate
      "\x3D\xD8\x3D\xD8\x00\xDE"s,  // two highs in a row
  };
  for (const auto& bytes : broken_little) {
    EXPECT_EQ(decode_utf16(bytes, ByteOrder::LittleEndian), std::nullopt) << testing::PrintToString(bytes);
  }
  EXPECT_EQ(decode_utf16("\xD8\x3D"s, ByteOrder::BigEndian), std::nullopt);
}

}  // namespace
}  // namespace quorvel::common
