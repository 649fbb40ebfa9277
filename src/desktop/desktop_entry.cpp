/*
 * Builds escaped values for desktop-entry files: exec_value quotes each argument, joins them with
 * spaces, then string-escapes the whole line, so every backslash added by quoting is doubled once
 * more.
 */
#include "desktop/desktop_entry.hpp"

#include "common/utf.hpp"

namespace quorvel::desktop {

std::string escape_entry_string(std::string_view value) {
  const std::string valid = common::utf8_lossy(value);
  std::string out;
  out.reserve(valid.size());
  for (const char c : valid) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A literal percent sign is doubled so no field code can form; for example 50% is written
    // 50%%.
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string exec_value(std::span<const std::string> arguments) {
  std::string joined;
  for (const auto& argument : arguments) {
    if (!joined.empty()) joined += ' ';
    joined += quote_exec_argument(argument);
  }
  return escape_entry_string(joined);
}

}  // namespace quorvel::desktop
