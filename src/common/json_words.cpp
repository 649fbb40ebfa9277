/*
 * Formats the parts of the JSON readers' error messages. float_text and debug_quoted render a
 * found value, and unexpected_text names a json value by its type and, for scalars, its content.
 * The invalid_*, unknown_*, missing_ and duplicate_ helpers wrap those parts, and one_of's list of
 * accepted names, into fixed sentences. The functions share no state; each builds a fresh string.
 */
#include "common/json_words.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "common/utf.hpp"

namespace quorvel::common {

using nlohmann::json;

/// A float as the reader prints it: the shortest digits that read back to the same value, in
/// plain decimal form (with ".0" when integral) from 1e-5 up to 1e16, else as "{digits}e{exp}"
/// ("1e16", "1.5e-7"), never with a "+" or a padded exponent.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(value) ? "-" : "";
  // Both zeros end here with their sign kept: -0.0 gives "-0.0".
  if (value == 0) return sign + "0.0";

  // Shortest round-trip digits in scientific form: "d[.ddd]e±XX".
  char buffer[64];
  // to_chars with a format but no precision gives the shortest digits that round-trip. The
  // absolute value is used because the sign was taken above. For example, 1500.0 gives "1.5e+03".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  if (error != std::errc()) return sign + "0.0";
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e_at = text.find('e');
  std::string digits;
  // Mantissa digits with the point dropped: "1.5e+03" gives "15".
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e_at + 1);
  // from_chars does not accept a leading plus, so it is stripped; a minus stays and parses as a
  // negative exponent.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // The value is 0.{digits} * 10^point.
  const int length = static_cast<int>(digits.size());
  // Moves from d.ddd×10^e to 0.dddd×10^point. Digits "15" with exponent 3 give point 4, that is
  // 0.15×10^4 = 1500.
  const int point = exponent + 1;
  std::string out = sign;
  // Whole numbers up to 16 integer digits are padded with zeros: "15" at point 4 gives "1500.0".
  // 1e16 has point 17 and falls to the last branch.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

/// A string in double quotes with the reader's escapes: quote, backslash, \n, \r, \t, \0 and
/// \u{..} for the other control characters.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    // Walks the text one UTF-8 sequence at a time, so escapes apply to whole scalars rather than
    // to single bytes.
    const Utf8Step step = decode_utf8_step(text, at);
    const char32_t c = step.scalar;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);  // an ill-formed sequence is U+FFFD
        }
    }
    at += step.length;
  }
  out += '"';
  return out;
}

/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

std::string unexpected_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // Unsigned and signed integers are read as their own types, so values above the int64 range
    // still print exactly.
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type_described(std::string_view described, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", described, expected);
}

std::string invalid_type(const json& value, std::string_view expected) {
  return invalid_type_described(unexpected_text(value), expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
  // An empty list gets its own sentence, so one_of is only reached here with at least one name.
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(names));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

}  // namespace quorvel::common
