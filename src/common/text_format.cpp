#include "common/text_format.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace quorvel::common {

namespace {

struct CivilTime {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
  unsigned hour;
  unsigned minute;
  unsigned second;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil inverse).
// Valid for every day count a 64-bit second count can produce: no intermediate value overflows.
CivilTime civil_from_seconds(std::int64_t unix_seconds) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  std::int64_t days = unix_seconds / kSecondsPerDay;
  std::int64_t rest = unix_seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilTime{year,
                   month,
                   day,
                   static_cast<unsigned>(rest / 3600),
                   static_cast<unsigned>(rest / 60 % 60),
                   static_cast<unsigned>(rest % 60)};
}

/// Appends `value` as exactly `width` decimal digits (leading zeros kept).
void append_digits(std::string& out, std::uint64_t value, std::size_t width) {
  out.resize(out.size() + width);
  for (auto at = out.end(); width > 0; --width, value /= 10) *--at = static_cast<char>('0' + value % 10);
}

/// The time stamp, with `micros` as six fraction digits when given. Written digit by digit, not
/// through the formatter: every log line carries one.
std::string format_civil(const CivilTime& t, std::optional<unsigned> micros) {
  std::string text;
  text.reserve(28);
  if (t.year >= 0 && t.year <= 9999) {
    append_digits(text, static_cast<std::uint64_t>(t.year), 4);
  } else {
    // ISO 8601's expanded form; the magnitude of any year from a 64-bit second count fits.
    text = t.year < 0 ? fmt::format("-{:04}", -t.year) : fmt::format("+{}", t.year);
  }
  const std::pair<char, unsigned> fields[] = {
      {'-', t.month}, {'-', t.day}, {'T', t.hour}, {':', t.minute}, {':', t.second}};
  for (const auto& [separator, value] : fields) {
    text += separator;
    append_digits(text, value, 2);
  }
  if (micros) {
    text += '.';
    append_digits(text, *micros, 6);
  }
  text += 'Z';
  return text;
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  struct Unit {
    unsigned shift;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{10, "KiB"}, {20, "MiB"}, {30, "GiB"}, {40, "TiB"}};
  const Unit* unit = &kUnits[0];
  for (const Unit& candidate : kUnits) {
    if (candidate.shift == 40 || bytes < (std::uint64_t{1} << (candidate.shift + 10))) {
      unit = &candidate;
      break;
    }
  }
  const std::uint64_t whole = bytes >> unit->shift;
  // The rest below one unit, counted in the next smaller unit (truncated), gives the tenth.
  const std::uint64_t rest = (bytes & ((std::uint64_t{1} << unit->shift) - 1)) >> (unit->shift - 10);
  return fmt::format("{}.{} {}", whole, rest * 10 / 1024, unit->name);
}

std::string format_rfc3339(std::int64_t unix_seconds) {
  return format_civil(civil_from_seconds(unix_seconds), std::nullopt);
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  return format_rfc3339(static_cast<std::int64_t>(seconds.time_since_epoch().count()));
}

std::string format_rfc3339_micros(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto micros = static_cast<unsigned>(std::chrono::floor<std::chrono::microseconds>(time - seconds).count());
  return format_civil(civil_from_seconds(static_cast<std::int64_t>(seconds.time_since_epoch().count())), micros);
}

}  // namespace quorvel::common
