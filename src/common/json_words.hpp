#pragma once
// The words of the JSON readers' messages, shared by the relay-frame decoder and the tools'
// argument reader (and everything read with it), so that both name what they found the same way:
// "invalid type: floating point `1e16`, expected u64", "missing field `path`", and so on.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::common {

/// A float as the readers print it: the shortest digits that read back to the same value, in
/// plain decimal form (with ".0" when integral) from 1e-5 up to 1e16, else as "{digits}e{exp}"
/// ("1e16", "1.5e-7"), never with a "+" or a padded exponent.
std::string float_text(double value);

/// A string in double quotes with the reader's escapes: quote, backslash, \n, \r, \t, \0 and
/// \u{..} for the other control characters.
std::string debug_quoted(std::string_view text);

/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

/// What a value is, as the messages name it: "null", "boolean `true`", "integer `7`", "floating
/// point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const nlohmann::json& value);

/// "invalid type: {unexpected_text(value)}, expected {expected}".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
/// The same with the value already described.
std::string invalid_type_described(std::string_view described, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
/// "unknown field `{}`, expected {one_of}", or "…, there are no fields".
std::string unknown_field(std::string_view key, std::span<const std::string_view> names);
/// "unknown variant `{}`, expected {one_of}", or "…, there are no variants".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

}  // namespace quorvel::common
