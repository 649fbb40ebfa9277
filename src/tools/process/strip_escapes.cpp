#include "tools/process/strip_escapes.hpp"

#include <algorithm>

namespace quorvel::tools::process {

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kBel = 0x07;

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The C1 control at `i` (written in UTF-8 as C2 80..C2 9F), or -1.
int c1_at(std::string_view s, std::size_t i) {
  if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
      in(static_cast<unsigned char>(s[i + 1]), 0x80, 0x9F)) {
    return static_cast<unsigned char>(s[i + 1]);
  }
  return -1;
}

// The end of a CSI's parameters, intermediates and final byte starting at `i`. A byte that
// cannot belong to the sequence ends it without being taken.
std::size_t skip_csi(std::string_view s, std::size_t i) {
  while (i < s.size() && in(static_cast<unsigned char>(s[i]), 0x20, 0x3F)) ++i;
  if (i < s.size() && in(static_cast<unsigned char>(s[i]), 0x40, 0x7E)) ++i;
  return i;
}

// The end of a control string (OSC, DCS, SOS, PM, APC) whose body starts at `i`: after BEL
// (OSC's usual end), ESC \ or the C1 ST. A string that is never ended must not swallow the rest
// of the output: an OSC also ends before a line feed (titles and links are one line), and any
// string ends after kEscapeStringCap bytes of body; the text after that is shown again.
std::size_t skip_string(std::string_view s, std::size_t i, bool osc) {
  const std::size_t cap = i + std::min(kEscapeStringCap, s.size() - i);
  while (i < cap) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == kBel) return i + 1;
    if (osc && c == '\n') return i;
    if (c == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    if (c1_at(s, i) == 0x9C) return i + 2;
    ++i;
  }
  // Cut off by the cap: the text goes on at the next whole character, so valid UTF-8 stays valid.
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

std::string strip_escape_sequences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == kEsc) {
      if (i + 1 == s.size()) break;
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next == '[') {
        i = skip_csi(s, i + 2);
      } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
        i = skip_string(s, i + 2, next == ']');
      } else if (in(next, 0x20, 0x2F)) {
        // ESC, intermediates, one final byte (character-set choices such as ESC ( B).
        i += 2;
        while (i < s.size() && in(static_cast<unsigned char>(s[i]), 0x20, 0x2F)) ++i;
        if (i < s.size() && in(static_cast<unsigned char>(s[i]), 0x30, 0x7E)) ++i;
      } else if (in(next, 0x30, 0x7E)) {
        i += 2;  // ESC 7, ESC c, ESC =, ...
      } else {
        ++i;  // a lone ESC: dropped, the next byte read on its own
      }
      continue;
    }
    if (const int c1 = c1_at(s, i); c1 >= 0) {
      if (c1 == 0x9B) {
        i = skip_csi(s, i + 2);
      } else if (c1 == 0x9D || c1 == 0x90 || c1 == 0x98 || c1 == 0x9E || c1 == 0x9F) {
        i = skip_string(s, i + 2, c1 == 0x9D);
      } else {
        i += 2;
      }
      continue;
    }
    if ((c < 0x20 && c != '\n') || c == 0x7F) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

}  // namespace quorvel::tools::process
