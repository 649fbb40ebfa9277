#include "tools/text_codec.hpp"

#include "common/utf.hpp"

namespace quorvel::tools {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

bool uses_crlf(std::string_view text) {
  std::size_t line_feeds = 0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ++line_feeds;
    if (i > 0 && text[i - 1] == '\r') ++pairs;
  }
  return pairs > 0 && 2 * pairs >= line_feeds;
}

DecodedText from_utf8(std::string_view bytes, TextEncoding encoding) {
  DecodedText decoded;
  decoded.text = common::utf8_lossy(bytes, &decoded.lossy);
  decoded.encoding = encoding;
  return decoded;
}

}  // namespace

std::string_view text_encoding_name(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8: return "UTF-8";
    case TextEncoding::Utf8Bom: return "UTF-8 with BOM";
    case TextEncoding::Utf16Le: return "UTF-16 LE";
    case TextEncoding::Utf16Be: return "UTF-16 BE";
  }
  return "UTF-8";
}

std::optional<DecodedText> decode_text(std::string_view bytes) {
  DecodedText decoded;
  if (bytes.starts_with(kUtf8Bom)) {
    // A byte-order mark says the file is text, so zero bytes are kept as characters.
    decoded = from_utf8(bytes.substr(kUtf8Bom.size()), TextEncoding::Utf8Bom);
  } else if (bytes.starts_with(kUtf16LeBom) || bytes.starts_with(kUtf16BeBom)) {
    const bool little = bytes.starts_with(kUtf16LeBom);
    auto text = common::decode_utf16(bytes.substr(2), little ? common::ByteOrder::LittleEndian
                                                             : common::ByteOrder::BigEndian);
    if (!text) return std::nullopt;
    decoded.text = std::move(*text);
    decoded.encoding = little ? TextEncoding::Utf16Le : TextEncoding::Utf16Be;
  } else {
    if (bytes.substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos) return std::nullopt;
    decoded = from_utf8(bytes, TextEncoding::Utf8);
  }
  decoded.crlf = uses_crlf(decoded.text);
  return decoded;
}

std::string encode_text(std::string_view text, TextEncoding encoding) {
  std::string out;
  switch (encoding) {
    case TextEncoding::Utf8:
      out = text;
      break;
    case TextEncoding::Utf8Bom:
      out.reserve(kUtf8Bom.size() + text.size());
      out = kUtf8Bom;
      out += text;
      break;
    case TextEncoding::Utf16Le:
      out = kUtf16LeBom;
      out += common::encode_utf16(text, common::ByteOrder::LittleEndian);
      break;
    case TextEncoding::Utf16Be:
      out = kUtf16BeBom;
      out += common::encode_utf16(text, common::ByteOrder::BigEndian);
      break;
  }
  return out;
}

}  // namespace quorvel::tools
