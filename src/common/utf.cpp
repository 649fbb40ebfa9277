/*
 * UTF-8 and UTF-16 helpers with no shared state. decode_utf8_step reads one scalar at a byte
 * offset using the well-formed sequence table; an ill-formed subsequence becomes U+FFFD with its
 * byte length, and append_utf8 is the matching encoder. Validation, lossy repair, counting, prefix
 * cutting, white-space trimming and UTF-16 conversion are all built on these two, so every
 * function splits ill-formed bytes the same way. The boundary helpers only look for continuation
 * bytes.
 */
#include "common/utf.hpp"

#include <cstdint>
#include <cstring>

namespace quorvel::common {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Precondition: offset < bytes.size(). When a sequence is ill-formed, length covers only the bytes
// consumed before the break, and the offending byte starts the next step. For E2 82 41, E2 needs
// two continuations and 82 fits, but 41 does not, so the result is {U+FFFD, 2, false} and the 41
// then decodes as 'A'.
Utf8Step decode_utf8_step(std::string_view bytes, std::size_t offset) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  const unsigned char lead = data[offset];
  if (lead < 0x80) return {lead, 1, true};

  // The well-formed sequences (Unicode's table 3-7): the number of continuation bytes and the
  // range allowed for the first of them; later ones are always 80..BF.
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t scalar = 0;
  // C0 and C1 are left out because they could only give overlong forms of ASCII. F5 to FF and bare
  // continuation bytes fall to the final else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    scalar = lead & 0x0F;
    // After E0, a first continuation below A0 would encode a value below U+0800 (overlong). After
    // F0, the limit is 90, since anything lower stays below U+10000.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }

  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    // A sequence cut off by the end of the text is invalid, and its length counts the bytes that
    // are present.
    if (offset + length >= size) return {kReplacementCharacter, length, false};
    const unsigned char byte = data[offset + length];
    const unsigned char min = i == 0 ? low : 0x80;
    const unsigned char max = i == 0 ? high : 0xBF;
    if (byte < min || byte > max) return {kReplacementCharacter, length, false};
    // For E2 82 AC, scalar goes 0x2 → 0x82 → (0x82 << 6) | 0x2C = 0x20AC.
    scalar = (scalar << 6) | (byte & 0x3F);
    ++length;
  }
  return {scalar, length, true};
}

void append_utf8(std::string& out, char32_t scalar) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are written as U+FFFD and the
  // output stays well-formed.
  if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = kReplacementCharacter;
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

// Returns the offset of the first ill-formed subsequence, or size when there is none.
std::size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t offset = 0;
  while (offset < size) {
    // Most text is ASCII: skip it a word at a time until a byte with its high bit set.
    while (offset + 8 <= size) {
      std::uint64_t word = 0;
      // memcpy avoids an unaligned load. The mask tests the high bit of all eight bytes, whatever
      // the machine's byte order.
      std::memcpy(&word, data + offset, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      offset += 8;
    }
    while (offset < size && data[offset] < 0x80) ++offset;
    if (offset >= size) break;
    // decode_utf8_step holds the rules for everything else; it is only called at bytes above 0x7F.
    const Utf8Step step = decode_utf8_step(bytes, offset);
    if (!step.valid) return offset;
    offset += step.length;
  }
  return size;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

// The result is well-formed UTF-8. *replaced becomes true only when at least one U+FFFD was
// inserted.
std::string utf8_lossy(std::string_view bytes, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  std::size_t offset = valid_utf8_prefix(bytes);
  // Most text has no ill-formed bytes at all: one copy.
  if (offset == bytes.size()) return std::string(bytes);
  if (replaced != nullptr) *replaced = true;
  std::string out;
  out.reserve(bytes.size() + 2);
  out.append(bytes.substr(0, offset));
  while (offset < bytes.size()) {
    // At an ill-formed subsequence: one U+FFFD for it, then the next valid run in one piece.
    append_utf8(out, kReplacementCharacter);
    // An ill-formed step always has length ≥ 1, so the loop always advances. For "a\xFFb" the
    // output is "a", EF BF BD, then "b".
    offset += decode_utf8_step(bytes, offset).length;
    const std::size_t run = valid_utf8_prefix(bytes.substr(offset));
    out.append(bytes.substr(offset, run));
    offset += run;
  }
  return out;
}

std::size_t utf8_scalar_count(std::string_view text) {
  std::size_t count = 0;
  // Each ill-formed subsequence counts as one scalar, the same as one replacement in utf8_lossy.
  for (std::size_t offset = 0; offset < text.size(); offset += decode_utf8_step(text, offset).length) ++count;
  return count;
}

// Returns the byte offset just after the first `count` scalars, but only when more text follows;
// otherwise nullopt. For "héllo" (6 bytes) with count 2, the offset is 1 + 2 = 3.
std::optional<std::size_t> utf8_prefix_length(std::string_view text, std::size_t count) {
  // Every character takes at least one byte, so a text of at most `count` bytes has nothing to cut.
  if (text.size() <= count) return std::nullopt;
  std::size_t offset = 0;
  for (std::size_t seen = 0; seen < count; ++seen) {
    if (offset >= text.size()) return std::nullopt;
    offset += decode_utf8_step(text, offset).length;
  }
  // A text of exactly `count` scalars has nothing after the cut.
  if (offset >= text.size()) return std::nullopt;
  return offset;
}

bool is_char_boundary(std::string_view text, std::size_t index) {
  // Index 0 and index == size are boundaries, and anything past the end is not. A lead byte counts
  // as a boundary even when its sequence is ill-formed.
  if (index == 0 || index >= text.size()) return index <= text.size();
  return !is_continuation(static_cast<unsigned char>(text[index]));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (index > 0 && !is_char_boundary(text, index)) --index;
  return index;
}

// The loop ends at size at the latest, because is_char_boundary is true there.
std::size_t ceil_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (!is_char_boundary(text, index)) ++index;
  return index;
}

// These are the code points with Unicode's White_Space property.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return false;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto step = decode_utf8_step(text, offset);
    if (!step.valid || !is_white_space(step.scalar)) break;
    offset += step.length;
  }
  return text.substr(offset);
}

std::string_view trim_white_space_end(std::string_view text) {
  // Walk forwards so that ill-formed bytes are split exactly as the decoder splits them.
  std::size_t end = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto step = decode_utf8_step(text, offset);
    offset += step.length;
    // end marks the byte after the last step that is not white space, so a text made only of white
    // space trims to empty.
    if (!step.valid || !is_white_space(step.scalar)) end = offset;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

// Returns nullopt for an odd byte count or an unpaired surrogate. Each 2-byte unit gives at most 3
// UTF-8 bytes, hence the 1.5× reserve.
std::optional<std::string> decode_utf16(std::string_view bytes, ByteOrder order) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  const auto unit_at = [&](std::size_t index) -> char32_t {
    const auto first = static_cast<unsigned char>(bytes[index]);
    const auto second = static_cast<unsigned char>(bytes[index + 1]);
    return order == ByteOrder::LittleEndian ? static_cast<char32_t>(first | (second << 8))
                                            : static_cast<char32_t>((first << 8) | second);
  };
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = unit_at(i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;  // a low surrogate first
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs one more unit after it, and i + 2 >= size means there is none.
      if (i + 2 >= bytes.size()) return std::nullopt;
      const char32_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // For D83D DE00 the result is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
      continue;
    }
    append_utf8(out, unit);
  }
  return out;
}

// This never fails, because ill-formed input bytes reach it as U+FFFD from the decoder and come
// out as the unit FFFD. For U+1F600, value is 0xF600, which gives D83D then DE00.
std::string encode_utf16(std::string_view text, ByteOrder order) {
  std::string out;
  // No UTF-8 byte turns into more than two output bytes, so 2× is the upper bound.
  out.reserve(text.size() * 2);
  const auto put = [&](std::uint16_t unit) {
    const auto high = static_cast<char>(unit >> 8);
    const auto low = static_cast<char>(unit & 0xFF);
    if (order == ByteOrder::LittleEndian) {
      out.push_back(low);
      out.push_back(high);
    } else {
      out.push_back(high);
      out.push_back(low);
    }
  };
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto step = decode_utf8_step(text, offset);
    offset += step.length;
    if (step.scalar >= 0x10000) {
      const char32_t value = step.scalar - 0x10000;
      put(static_cast<std::uint16_t>(0xD800 + (value >> 10)));
      put(static_cast<std::uint16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      put(static_cast<std::uint16_t>(step.scalar));
    }
  }
  return out;
}

}  // namespace quorvel::common
