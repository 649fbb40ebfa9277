#pragma once
// Turning a file's bytes into text and back, remembering how the file was stored: its encoding
// (UTF-8 with or without a byte-order mark, UTF-16 in either byte order) and its line endings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::tools {

enum class TextEncoding : std::uint8_t { Utf8 = 0, Utf8Bom = 1, Utf16Le = 2, Utf16Be = 3 };

/// "UTF-8", "UTF-8 with BOM", "UTF-16 LE" or "UTF-16 BE".
std::string_view text_encoding_name(TextEncoding encoding);

/// Decoded file text.
struct DecodedText {
  /// The text without its byte-order mark, line endings untouched.
  std::string text;
  /// At least one CR LF, and at least half of the line feeds preceded by a carriage return.
  bool crlf = false;
  /// Ill-formed UTF-8 was replaced by U+FFFD.
  bool lossy = false;
  TextEncoding encoding = TextEncoding::Utf8;

  friend bool operator==(const DecodedText&, const DecodedText&) = default;
};

/// How many leading bytes are searched for a zero byte when telling text from binary data.
inline constexpr std::size_t kBinarySniffBytes = 8192;

/// The bytes as text, or nullopt when they are not text (a zero byte within the first 8192
/// bytes of a file without a byte-order mark, or broken UTF-16).
std::optional<DecodedText> decode_text(std::string_view bytes);

/// The same, taking the bytes over: valid UTF-8 becomes the text without being copied.
std::optional<DecodedText> decode_owned_text(std::string bytes);

/// The number of LF bytes in the text, counted sixteen bytes at a time.
std::size_t count_line_feeds(std::string_view text);

/// The text as bytes in the given encoding, with its byte-order mark. Line endings are kept.
std::string encode_text(std::string_view text, TextEncoding encoding);

}  // namespace quorvel::tools
