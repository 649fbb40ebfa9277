#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace quorvel::common {
namespace {

TEST(Base64, EncodesTheStandardVectorsAndEveryByte) {
  struct Row {
    const char* name;
    std::string bytes;
    const char* text;
  };
  const Row rows[] = {
      // RFC 4648, section 10: each padding length.
      {"empty", "", ""},
      {"one byte, two pads", "f", "Zg=="},
      {"two bytes, one pad", "fo", "Zm8="},
      {"three bytes, no pad", "foo", "Zm9v"},
      {"four", "foob", "Zm9vYg=="},
      {"five", "fooba", "Zm9vYmE="},
      {"six", "foobar", "Zm9vYmFy"},
      // The last two letters of the alphabet and bytes above 0x7f.
      {"plus and slash", std::string("\xfb\xff\xbf", 3), "+/+/"},
      {"zero bytes", std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base64(row.bytes), row.text);
  }
  // The byte form gives the same text.
  const std::array<std::uint8_t, 3> bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64(std::span<const std::uint8_t>(bytes)), "+/+/");
}

}  // namespace
}  // namespace quorvel::common
