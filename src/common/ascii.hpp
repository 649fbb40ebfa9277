#pragma once
// ASCII case folding, for words that are ASCII by definition (extensions, header names, program
// names); other bytes, UTF-8 included, pass unchanged.
#include <string>
#include <string_view>

namespace quorvel::common {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

}  // namespace quorvel::common
