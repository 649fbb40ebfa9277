#pragma once
// UTF-8 and UTF-16 helpers: lossy and strict decoding, scalar counting, character boundaries,
// Unicode White_Space trimming and UTF-16 code units in either byte order.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::common {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

/// One step of UTF-8 decoding at some offset: the scalar found (U+FFFD for an ill-formed
/// sequence), how many bytes it took, and whether those bytes were well formed.
struct Utf8Step {
  char32_t scalar = 0;
  std::size_t length = 0;
  bool valid = false;
};

/// Decodes the character starting at `offset` (which must be below the text's size). An
/// ill-formed sequence takes its maximal ill-formed subpart: the longest prefix of a well-formed
/// sequence, or one byte when the first byte cannot start one.
Utf8Step decode_utf8_step(std::string_view bytes, std::size_t offset);

/// Appends the UTF-8 form of a scalar value; a surrogate or a value above U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

/// The length of the longest well-formed prefix of the bytes (their size when all of it is).
/// Runs of ASCII are skipped eight bytes at a time.
std::size_t valid_utf8_prefix(std::string_view bytes);

/// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// The bytes as valid UTF-8: each maximal ill-formed subsequence becomes one U+FFFD
/// (F0 9F 98 41 gives "\uFFFDA"; C0 80 gives two U+FFFD). Sets `*replaced` (when given) to
/// whether anything was replaced.
std::string utf8_lossy(std::string_view bytes, bool* replaced = nullptr);

/// The number of characters, an ill-formed subsequence counting as one (as after utf8_lossy).
std::size_t utf8_scalar_count(std::string_view text);

/// The byte length of the first `count` characters, or nullopt when the text has no more than
/// `count` characters.
std::optional<std::size_t> utf8_prefix_length(std::string_view text, std::size_t count);

/// True at 0, at the end, and at every byte that is not a UTF-8 continuation byte.
bool is_char_boundary(std::string_view text, std::size_t index);
/// The largest character boundary not above `index` (clamped to the text's size).
std::size_t floor_char_boundary(std::string_view text, std::size_t index);
/// The smallest character boundary not below `index` (clamped to the text's size).
std::size_t ceil_char_boundary(std::string_view text, std::size_t index);

/// True for the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t scalar);

/// The text without Unicode White_Space at either end (or only at the start, or only at the end).
/// Ill-formed bytes are not white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

enum class ByteOrder { LittleEndian, BigEndian };

/// Decodes UTF-16 code units stored as bytes in the given order. Strict: an odd number of bytes
/// or an unpaired or out-of-order surrogate gives nullopt.
std::optional<std::string> decode_utf16(std::string_view bytes, ByteOrder order);

/// The text as UTF-16 code units stored as bytes in the given order (characters above U+FFFF
/// as surrogate pairs). Ill-formed UTF-8 is encoded as U+FFFD.
std::string encode_utf16(std::string_view text, ByteOrder order);

}  // namespace quorvel::common
