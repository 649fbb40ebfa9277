#include "tools/text_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/utf.hpp"

namespace quorvel::tools {
namespace {

using namespace std::string_literals;

DecodedText text(std::string value, TextEncoding encoding, bool crlf = false, bool lossy = false) {
  return DecodedText{std::move(value), crlf, lossy, encoding};
}

TEST(DecodeText, RecognisesEncodingsAndBinaryData) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<DecodedText> expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"empty", "", text("", TextEncoding::Utf8)},
      {"plain", "h\xC3\xA9llo\n", text("h\xC3\xA9llo\n", TextEncoding::Utf8)},
      {"ill-formed",
       "a\xFF"
       "b",
       text("a" + fffd + "b", TextEncoding::Utf8, false, true)},
      {"bom alone", "\xEF\xBB\xBF", text("", TextEncoding::Utf8Bom)},
      {"bom with zero bytes",
       "\xEF\xBB\xBF"
       "a\0b"s,
       text("a\0b"s, TextEncoding::Utf8Bom)},
      {"bom ill-formed", "\xEF\xBB\xBF\xC0", text(fffd, TextEncoding::Utf8Bom, false, true)},
      {"utf-16 le mark alone", "\xFF\xFE", text("", TextEncoding::Utf16Le)},
      {"utf-16 le",
       "\xFF\xFE"
       "A\0\xAC\x20\r\0\n\0"s,
       text("A\u20AC\r\n", TextEncoding::Utf16Le, true)},
      {"utf-16 be", "\xFE\xFF\xD8\x3D\xDE\x00"s, text("\U0001F600", TextEncoding::Utf16Be)},
      {"utf-16 odd length",
       "\xFF\xFE"
       "A"s,
       std::nullopt},
      {"utf-16 odd after units",
       "\xFF\xFE"
       "A\0B"s,
       std::nullopt},
      {"utf-16 lone low surrogate", "\xFF\xFE\x00\xDC"s, std::nullopt},
      {"utf-16 be unpaired high", "\xFE\xFF\xD8\x3D\x00\x41"s, std::nullopt},
      {"lone FF is not a mark", "\xFF", text(fffd, TextEncoding::Utf8, false, true)},
      {"zero byte", "a\0"s, std::nullopt},
      {"zero at the last sniffed byte", std::string(8191, 'a') + '\0', std::nullopt},
      {"zero just past the sniffed bytes", std::string(8192, 'a') + '\0',
       text(std::string(8192, 'a') + '\0', TextEncoding::Utf8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.bytes), c.expected) << c.name;
  }
}

TEST(DecodeText, CallsItCrlfWhenAtLeastHalfTheLineFeedsFollowACarriageReturn) {
  struct Case {
    std::string bytes;
    bool crlf;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", false},       {"a\r\nb\nc\n", false},  // one pair, three line feeds
      {"a\r\nb\r\nc\n", true}, {"a\r\nb\n", true},      // exactly half
      {"a\r\n", true},         {"a\rb\r", false},       // carriage returns alone
      {"\n\r", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_text(c.bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->crlf, c.crlf) << testing::PrintToString(c.bytes);
  }
}

// The obvious road: line feeds and CR LF pairs counted byte by byte.
struct ByteCounts {
  std::size_t line_feeds = 0;
  std::size_t pairs = 0;
  bool crlf() const { return pairs > 0 && 2 * pairs >= line_feeds; }
};
ByteCounts count_bytes(std::string_view text) {
  ByteCounts counts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ++counts.line_feeds;
    if (i > 0 && text[i - 1] == '\r') ++counts.pairs;
  }
  return counts;
}

TEST(DecodeText, WordAtATimeCountsMatchTheByteByByteCounts) {
  // Bytes that differ from LF or CR in one bit, so a wrong mask or a carry between bytes shows.
  const std::string alphabet =
      "\n\r\x0B\x0E\x02\x8A\x8D\xFF\x7F"
      "ab";
  std::mt19937 random(1412);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    for (unsigned n = random() % 70; n > 0; --n) bytes += alphabet[random() % alphabet.size()];
    const std::string_view view(bytes);
    const std::size_t skip = random() % 8;  // every alignment of the eight-byte reads
    const std::string_view text = view.substr(std::min(skip, view.size()));

    const ByteCounts expected = count_bytes(text);
    ASSERT_EQ(count_line_feeds(text), expected.line_feeds) << testing::PrintToString(std::string(text));
    const auto decoded = decode_text(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->crlf, expected.crlf()) << testing::PrintToString(std::string(text));
    EXPECT_EQ(decode_owned_text(std::string(text)), decoded);
  }
}

TEST(DecodeText, LongRunsOfLineFeedsAreCountedExactly) {
  // Line feeds are counted per lane sixteen bytes at a time and the lanes added up every 2032
  // bytes: a text of nothing but line feeds fills every lane to its limit, at every alignment.
  const std::string line_feeds(70016, '\n');
  for (const std::size_t size : {std::size_t{2031}, std::size_t{2032}, std::size_t{2033}, std::size_t{4079},
                                 std::size_t{65536}, std::size_t{70000}}) {
    for (std::size_t skip = 0; skip < 16; ++skip) {
      EXPECT_EQ(count_line_feeds(std::string_view(line_feeds).substr(skip, size)), size) << size << " from " << skip;
    }
  }
}

TEST(DecodeText, ScanningInBlocksSplitsNothing) {
  // Files are scanned in blocks of 64 KiB: put pairs, characters and ill-formed bytes across the
  // first boundary at every offset and compare with decoding the whole text at once. The rest is
  // plain letters, so a pair lost at the boundary turns the text's CR LF flag off.
  constexpr std::size_t kBoundary = 64 * 1024;
  const std::string letters(2 * kBoundary + 16, 'x');
  const std::vector<std::string> pieces = {
      "\r\n",
      "\n\n",
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xF0\x9F\x98"
      "a",
      "\xE2\x82",
      "\xFF",
      "\x80\x80",
  };
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before <= piece.size() + 1; ++before) {
      std::string bytes = letters;
      bytes.replace(kBoundary - before, piece.size(), piece);
      bool lossy = false;
      const DecodedText expected{common::utf8_lossy(bytes, &lossy), count_bytes(bytes).crlf(), lossy,
                                 TextEncoding::Utf8};
      EXPECT_EQ(decode_text(bytes), expected) << testing::PrintToString(piece) << " at -" << before;
    }
  }
}

TEST(EncodeText, WritesTheMarkAndTheUnitsOfEachEncoding) {
  struct Case {
    TextEncoding encoding;
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {TextEncoding::Utf8, "UTF-8", "a\xE2\x82\xAC\r\n"},
      {TextEncoding::Utf8Bom, "UTF-8 with BOM",
       "\xEF\xBB\xBF"
       "a\xE2\x82\xAC\r\n"},
      {TextEncoding::Utf16Le, "UTF-16 LE",
       "\xFF\xFE"
       "a\0\xAC\x20\r\0\n\0"s},
      {TextEncoding::Utf16Be, "UTF-16 BE", "\xFE\xFF\0a\x20\xAC\0\r\0\n"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_text("a\u20AC\r\n", c.encoding), c.bytes) << c.name;
    EXPECT_EQ(text_encoding_name(c.encoding), c.name);
  }
  EXPECT_EQ(encode_text("\U0001F600", TextEncoding::Utf16Le), "\xFF\xFE\x3D\xD8\x00\xDE"s);
}

TEST(TextCodec, UnchangedTextRoundTripsByteForByte) {
  const std::vector<std::string> files = {
      "",
      "line one\r\nline two\n" + std::string(8192, 'x') + "\0zero after the sniff window"s,
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF\xEF\xBB\xBF"
      "two marks\n",
      "\xFF\xFE",
      "\xFF\xFE"
      "a\0\r\0\n\0\x3D\xD8\x00\xDE\0\0\xFF\xFE\xFF\xFF"s,  // pair, NUL, U+FEFF, U+FFFF
      "\xFE\xFF\0a\xD8\x3D\xDE\x00\xFE\xFF"s,
  };
  for (const auto& bytes : files) {
    const auto decoded = decode_text(bytes);
    ASSERT_TRUE(decoded.has_value()) << testing::PrintToString(bytes);
    EXPECT_EQ(encode_text(decoded->text, decoded->encoding), bytes) << testing::PrintToString(bytes);
  }
  const auto invalid = decode_text("a\xFF");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(encode_text(invalid->text, invalid->encoding), "a\xEF\xBF\xBD");  // replaced stays replaced
}

}  // namespace
}  // namespace quorvel::tools
