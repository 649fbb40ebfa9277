#pragma once
// Texts the program shows for byte counts and points in time.
#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel::common {

/// A byte count for people: "{} B" below 1024, else the whole number of KiB, MiB, GiB or TiB
/// and one truncated tenth ("1.5 KiB", "1023.9 KiB", "1024.0 TiB").
std::string format_size(std::uint64_t bytes);

/// A Unix time in seconds as RFC 3339 in UTC with whole seconds: "2026-12-12T18:02:03Z".
/// Any 64-bit value gives a text: a year outside 0000-9999 is written with a sign and as many
/// digits as it needs ("-0001-12-31T23:59:59Z", "+10000-01-01T00:00:00Z").
std::string format_rfc3339(std::int64_t unix_seconds);

/// A point in time in the same form; a fraction of a second is dropped (rounded down, also before 1970).
std::string format_rfc3339(std::chrono::system_clock::time_point time);

/// A point in time with six fractional digits: "2026-12-12T18:02:03.123456Z".
std::string format_rfc3339_micros(std::chrono::system_clock::time_point time);

}  // namespace quorvel::common
