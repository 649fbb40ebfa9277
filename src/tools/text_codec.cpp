#include "tools/text_codec.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/utf.hpp"

namespace quorvel::tools {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

/// What one pass over the text finds: how long its well-formed UTF-8 prefix is, and its line feeds
/// and CR LF pairs (which replacing ill-formed bytes by U+FFFD never changes: those are never ASCII).
struct TextScan {
  std::size_t valid = 0;
  std::size_t line_feeds = 0;
  std::size_t pairs = 0;

  /// At least one CR LF, and at least half of the line feeds preceded by a carriage return.
  bool crlf() const { return pairs > 0 && 2 * pairs >= line_feeds; }
};

/// CR LF pairs inside the block; files without CR cost one memchr.
std::size_t count_pairs(std::string_view block) {
  std::size_t pairs = 0;
  const char* const end = block.data() + block.size();
  for (const char* cr = block.data(); cr != end;) {
    cr = static_cast<const char*>(std::memchr(cr, '\r', static_cast<std::size_t>(end - cr)));
    if (cr == nullptr) break;
    ++cr;
    if (cr != end && *cr == '\n') ++pairs;
  }
  return pairs;
}

TextScan scan_text(std::string_view text) {
  // Block by block, so that the three scans of a block find it in the cache rather than in memory.
  constexpr std::size_t kBlock = 64 * 1024;
  TextScan scan;
  bool valid = true;
  for (std::size_t start = 0; start < text.size(); start += kBlock) {
    const std::size_t end = std::min(text.size(), start + kBlock);
    const std::string_view block = text.substr(start, end - start);
    scan.line_feeds += count_line_feeds(block);
    scan.pairs += count_pairs(block) + (start > 0 && text[start - 1] == '\r' && text[start] == '\n' ? 1 : 0);
    if (valid) {
      scan.valid += common::valid_utf8_prefix(text.substr(scan.valid, end - scan.valid));
      // A character cut by the block's end (at most three bytes of it) is judged with the next block.
      if (scan.valid < end && (end == text.size() || end - scan.valid > 3)) valid = false;
    }
  }
  return scan;
}

/// The bytes after the first `skip` (a byte-order mark) as UTF-8 text; ill-formed sequences become
/// U+FFFD. Valid bytes are moved, not copied.
DecodedText from_utf8(std::string bytes, std::size_t skip, TextEncoding encoding) {
  DecodedText decoded;
  const std::string_view body = std::string_view(bytes).substr(skip);
  const TextScan scan = scan_text(body);
  decoded.crlf = scan.crlf();
  if (scan.valid == body.size()) {
    bytes.erase(0, skip);
    decoded.text = std::move(bytes);
  } else {
    decoded.text = common::utf8_lossy(body, &decoded.lossy);
  }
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

std::size_t count_line_feeds(std::string_view text) {
  // Sixteen bytes at a time with the compiler's vector extension (SSE2 on x86-64, NEON on ARM, no
  // library call): a lane of the comparison is -1 where the byte is LF, so subtracting it counts
  // the line feeds per lane. A lane holds at most 127, so the lanes are added up every 127 blocks.
  using Lanes = signed char __attribute__((vector_size(16)));
  constexpr std::size_t kWidth = sizeof(Lanes);
  constexpr std::size_t kRun = 127 * kWidth;
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t count = 0;
  std::size_t i = 0;
  while (size - i >= kWidth) {
    const std::size_t stop = i + std::min(kRun, (size - i) / kWidth * kWidth);
    Lanes lanes{};
    for (; i < stop; i += kWidth) {
      Lanes block;
      std::memcpy(&block, data + i, kWidth);
      lanes -= block == '\n';
    }
    for (std::size_t lane = 0; lane < kWidth; ++lane) count += static_cast<std::size_t>(lanes[lane]);
  }
  for (; i < size; ++i) count += data[i] == '\n' ? 1 : 0;
  return count;
}

std::optional<DecodedText> decode_text(std::string_view bytes) { return decode_owned_text(std::string(bytes)); }

std::optional<DecodedText> decode_owned_text(std::string bytes) {
  DecodedText decoded;
  const std::string_view view = bytes;
  if (view.starts_with(kUtf8Bom)) {
    // A byte-order mark says the file is text, so zero bytes are kept as characters.
    decoded = from_utf8(std::move(bytes), kUtf8Bom.size(), TextEncoding::Utf8Bom);
  } else if (view.starts_with(kUtf16LeBom) || view.starts_with(kUtf16BeBom)) {
    const bool little = view.starts_with(kUtf16LeBom);
    auto text =
        common::decode_utf16(view.substr(2), little ? common::ByteOrder::LittleEndian : common::ByteOrder::BigEndian);
    if (!text) return std::nullopt;
    decoded.text = std::move(*text);
    decoded.crlf = scan_text(decoded.text).crlf();
    decoded.encoding = little ? TextEncoding::Utf16Le : TextEncoding::Utf16Be;
  } else {
    if (view.substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos) return std::nullopt;
    decoded = from_utf8(std::move(bytes), 0, TextEncoding::Utf8);
  }
  return decoded;
}

std::string encode_text(std::string_view text, TextEncoding encoding) {
  std::string out;
  switch (encoding) {
    case TextEncoding::Utf8: out = text; break;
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
