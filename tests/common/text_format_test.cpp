#include "common/text_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;

TEST(FormatSize, Table) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1126, "1.0 KiB"},  // 1.0996: the tenth is truncated, never rounded
      {1048575, "1023.9 KiB"},
      {1048576, "1.0 MiB"},
      {(std::uint64_t{1} << 20) * 5 + (std::uint64_t{1} << 20) / 2, "5.5 MiB"},
      {(std::uint64_t{1} << 30) - 1, "1023.9 MiB"},
      {std::uint64_t{1} << 30, "1.0 GiB"},
      {(std::uint64_t{1} << 40) - 1, "1023.9 GiB"},
      {std::uint64_t{1} << 40, "1.0 TiB"},
      {std::uint64_t{1} << 50, "1024.0 TiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16777215.9 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(FormatRfc3339, UnixSecondsTable) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1797098523, "2026-12-12T18:02:03Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951868800, "2000-03-01T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {-11644473600, "1601-01-01T00:00:00Z"},  // the oldest time a Windows file system reports
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "+10000-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::max(), "+292277026596-12-04T15:30:07Z"},
      {std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27T08:29:52Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339(c.seconds), c.text) << c.seconds;
}

TEST(FormatRfc3339, TimePointsDropOrKeepTheFractionRoundingDown) {
  using std::chrono::system_clock;
  const system_clock::time_point example{1797098523s + 123456789ns};
  EXPECT_EQ(format_rfc3339(example), "2026-12-12T18:02:03Z");
  EXPECT_EQ(format_rfc3339_micros(example), "2026-12-12T18:02:03.123456Z");

  const system_clock::time_point just_before_1970{-1us};
  EXPECT_EQ(format_rfc3339(just_before_1970), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339_micros(just_before_1970), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_rfc3339_micros(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

}  // namespace
}  // namespace quorvel::common
