/*
 * Reads one file in blocks into a growing buffer and reports matching lines and their context to a
 * LineSink, transcoding UTF-16 files to UTF-8 on the way. search_file drives the work. fill reads
 * new bytes, calling make_room to compact or grow the buffer first. search_region then searches
 * the complete lines up to the last LF among the new bytes: next_match finds each matching line,
 * and emit_before and emit_after add the context around it. pos_, printed_ and counted_at_ are
 * buffer offsets, and all are shifted whenever make_room drops the front of the buffer. Line
 * numbers are counted only when needed, going forward from counted_at_.
 */
#include "tools/search/line_searcher.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/text_codec.hpp"

namespace quorvel::tools::search {
namespace {

// One read, retried when interrupted; -1 on failure.
ssize_t read_some(int fd, char* into, std::size_t size) {
  // Only EINTR is retried. Any other error, or end of file (0), goes back to the caller.
  for (;;) {
    const ssize_t got = ::read(fd, into, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Encodes one scalar in 1 to 4 bytes and advances `out`. Example: 0xFFFD becomes EF BF BD.
void put_utf8(char*& out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::size_t count_line_feeds(const char* data, std::size_t size) {
  return tools::count_line_feeds(std::string_view(data, size));
}

// Where the bytes come from: the file as it is, or transcoded from UTF-16.
struct LineSearcher::Source {
  // Raw is the default. fill switches to a UTF-16 mode only when the first block starts with that
  // byte-order mark.
  enum class Mode : std::uint8_t { Raw, Utf16Le, Utf16Be };
  int fd = -1;
  std::uint64_t size = 0;
  // The count of raw bytes read so far, compared with `size` to recognise the end of the file.
  std::uint64_t raw_read = 0;
  bool first = true;
  bool raw_done = false;
  Mode mode = Mode::Raw;
  // Holds what followed a UTF-16 byte-order mark in the first raw block; this is transcoded before
  // anything more is read.
  std::string pending;          // raw bytes read but not yet transcoded
  std::string scratch;          // raw block of a transcoded file
  int odd_byte = -1;            // the first byte of an unfinished code unit
  char32_t high_surrogate = 0;  // a high surrogate waiting for its pair

  // Reads a raw block; false on failure. Sets raw_done at the end of the file.
  bool read_raw(char* into, std::size_t room, std::size_t& got) {
    const ssize_t n = read_some(fd, into, room);
    if (n < 0) return false;
    got = static_cast<std::size_t>(n);
    raw_read += got;
    // A short read counts as the end only once `size` bytes have been read, so a short read from
    // the middle of the file is followed by another read. A file that grew keeps being read until
    // a read returns 0.
    if (got == 0 || (got < room && raw_read >= size)) raw_done = true;
    return true;
  }

  // Transcodes raw UTF-16 bytes to UTF-8 at `out`; ill-formed units become U+FFFD. At most
  // 3 output bytes per input byte.
  char* transcode(const char* in, std::size_t size, char* out) {
    for (std::size_t i = 0; i < size; ++i) {
      const auto byte = static_cast<unsigned char>(in[i]);
      // Code units can be split across blocks. The first byte of a unit waits in odd_byte until
      // the next byte arrives, even from a later call.
      if (odd_byte < 0) {
        odd_byte = byte;
        continue;
      }
      // Example: the little-endian bytes 41 00 give unit 0x0041, "A".
      const char32_t unit = mode == Mode::Utf16Le ? static_cast<char32_t>(odd_byte | (byte << 8))
                                                  : static_cast<char32_t>((odd_byte << 8) | byte);
      odd_byte = -1;
      if (high_surrogate != 0) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          put_utf8(out, 0x10000 + ((high_surrogate - 0xD800) << 10) + (unit - 0xDC00));
          high_surrogate = 0;
          continue;
        }
        // A high surrogate not followed by a low one becomes U+FFFD, and the current unit is then
        // handled as if it stood alone.
        put_utf8(out, 0xFFFD);
        high_surrogate = 0;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        high_surrogate = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        put_utf8(out, 0xFFFD);
      } else {
        put_utf8(out, unit);
      }
    }
    return out;
  }

  // What is left at the end of the file: an unfinished unit or an unpaired surrogate.
  char* finish(char* out) {
    // Called once at the end of the file, so a dangling half unit or surrogate shows up as U+FFFD
    // instead of being lost.
    if (high_surrogate != 0) put_utf8(out, 0xFFFD);
    if (odd_byte >= 0) put_utf8(out, 0xFFFD);
    high_surrogate = 0;
    odd_byte = -1;
    return out;
  }
};

LineSearcher::LineSearcher(const ContentMatcher& matcher, std::size_t context)
    : regex_(*matcher.regex), by_line_(matcher.by_line), context_(context) {}

LineSearcher::~LineSearcher() = default;

bool LineSearcher::make_room() {
  // Before each read, the buffer must have room for a whole block after len_.
  if (capacity_ - len_ >= kReadBlockBytes) return true;
  // Keep the lines that may still be shown as context before the next match.
  std::size_t keep = pos_;
  // Walks back at most context_ lines from pos_ but not into lines already printed, so the front
  // of the buffer can be dropped without losing any before-context.
  for (std::size_t k = 0; k < context_ && keep > printed_; ++k) keep = line_start_before(keep);
  keep = std::max(keep, printed_);
  // When keeping that context would hold more than kMaxLineBytes, the context is dropped so memory
  // stays bounded.
  if (pos_ - keep > kMaxLineBytes) keep = pos_;
  // Counts the line feeds in the bytes about to be dropped, so counted_line_ stays correct once
  // counted_at_ is reset to 0.
  line_number(keep);
  if (keep > 0) {
    std::memmove(buffer_.get(), buffer_.get() + keep, len_ - keep);
    len_ -= keep;
    pos_ -= keep;
    // Because keep is at or after printed_, everything printed lies in the dropped part.
    printed_ = 0;
    counted_at_ = 0;
  }
  if (capacity_ - len_ >= kReadBlockBytes) return true;
  // The unsearched tail has no LF in it, so it is a single line of at least kMaxLineBytes; failing
  // here makes fill, and so the file's search, fail.
  if (len_ - pos_ >= kMaxLineBytes) return false;
  // Doubles the capacity, capped at kMaxLineBytes plus two blocks, but always leaves room for one
  // block. Example: 256 KiB capacity with 200 KiB held grows to 512 KiB.
  const std::size_t grown =
      std::max(std::min(capacity_ * 2, kMaxLineBytes + 2 * kReadBlockBytes), len_ + kReadBlockBytes);
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  std::memcpy(bigger.get(), buffer_.get(), len_);
  buffer_ = std::move(bigger);
  capacity_ = grown;
  return true;
}

bool LineSearcher::fill(Source& source) {
  if (!make_room()) return false;
  // fresh_ records where this fill's bytes begin, so search_file only looks for a line end among
  // them.
  fresh_ = len_;
  char* const start = buffer_.get() + len_;
  const std::size_t room = capacity_ - len_;
  std::size_t produced = 0;
  if (source.mode == Source::Mode::Raw) {
    if (!source.read_raw(start, room, produced)) return false;
    // Byte-order marks are only looked for at the start of the file's first block.
    if (source.first) {
      source.first = false;
      const auto* bytes = reinterpret_cast<const unsigned char*>(start);
      if (produced >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        std::memmove(start, start + 3, produced - 3);
        produced -= 3;
      } else if (produced >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        source.mode = bytes[0] == 0xFF ? Source::Mode::Utf16Le : Source::Mode::Utf16Be;
        // The bytes after a UTF-16 mark are moved to pending, and nothing from this raw read goes
        // into the buffer directly.
        source.pending.assign(start + 2, produced - 2);
        produced = 0;
      }
    }
  }
  if (source.mode != Source::Mode::Raw) {
    // At most three output bytes per input byte, so a third of the room is read at a time.
    const std::size_t take = std::max<std::size_t>(room / 3, 1);
    char* out = start;
    // Keeps going until some output appears, because a block can produce nothing when it ends in a
    // half unit or a high surrogate.
    while (out == start && !(source.raw_done && source.pending.empty())) {
      if (!source.pending.empty()) {
        const std::size_t n = std::min(take, source.pending.size());
        out = source.transcode(source.pending.data(), n, out);
        source.pending.erase(0, n);
      } else {
        source.scratch.resize(take);
        std::size_t got = 0;
        if (!source.read_raw(source.scratch.data(), take, got)) return false;
        out = source.transcode(source.scratch.data(), got, out);
      }
    }
    if (source.raw_done && source.pending.empty()) out = source.finish(out);
    produced = static_cast<std::size_t>(out - start);
  }
  if (source.raw_done && source.pending.empty()) eof_ = true;
  // Reading ends at the first NUL byte; what comes before it is still searched.
  if (const void* nul = std::memchr(start, '\0', produced)) {
    produced = static_cast<std::size_t>(static_cast<const char*>(nul) - start);
    eof_ = true;
  }
  len_ += produced;
  return true;
}

std::uint64_t LineSearcher::line_number(std::size_t at) {
  // Counts only forward from counted_at_, so callers must ask for positions at or after the last
  // one asked for, which search order gives.
  counted_line_ += count_line_feeds(buffer_.get() + counted_at_, at - counted_at_);
  counted_at_ = at;
  return counted_line_;
}

std::size_t LineSearcher::line_end(std::size_t from, std::size_t limit) const {
  const void* lf = std::memchr(buffer_.get() + from, '\n', limit - from);
  // The result is just past the LF, or `limit` when the line has none before it.
  return lf == nullptr ? limit : static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.get()) + 1;
}

std::size_t LineSearcher::line_start_before(std::size_t at) const {
  if (at <= 1) return 0;
  // `at` is a line start, so the LF at at - 1 ends the previous line and is excluded. Example: in
  // "ab\ncd\n", at 6 finds the LF at 2 and returns 3.
  const void* lf = ::memrchr(buffer_.get(), '\n', at - 1);
  return lf == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.get()) + 1;
}

bool LineSearcher::emit_after(std::size_t limit, LineSink& sink) {
  // after_left_ carries over between regions and fills, so after-context can come from bytes read
  // later. Lines passed as after-context hold no match, because `limit` is the next match or the
  // end of a region with no match.
  while (after_left_ > 0 && pos_ < limit) {
    const std::size_t end = line_end(pos_, limit);
    const std::string_view line(buffer_.get() + pos_, end - pos_);
    if (!sink.on_context(ContextKind::After, line_number(pos_), line)) return false;
    printed_ = pos_ = end;
    --after_left_;
  }
  return true;
}

bool LineSearcher::emit_before(std::size_t line_start, LineSink& sink) {
  if (context_ == 0) return true;
  std::size_t at = line_start;
  for (std::size_t k = 0; k < context_ && at > printed_; ++k) at = line_start_before(at);
  while (at < line_start) {
    const std::size_t end = line_end(at, line_start);
    const std::string_view line(buffer_.get() + at, end - at);
    if (!sink.on_context(ContextKind::Before, line_number(at), line)) return false;
    at = end;
  }
  return true;
}

bool LineSearcher::next_match(std::size_t end, std::size_t& start, std::size_t& stop) const {
  const char* const base = buffer_.get();
  if (by_line_) {
    // Each line on its own, without its LF, as a line-by-line search sees it.
    for (std::size_t at = pos_; at < end; at = stop) {
      stop = line_end(at, end);
      // A CR before the LF stays in the line, and so does a last line without an LF.
      const std::size_t body = base[stop - 1] == '\n' ? stop - 1 : stop;
      const re2::StringPiece line(base + at, body - at);
      if (regex_.Match(line, 0, line.size(), re2::RE2::UNANCHORED, nullptr, 0)) {
        start = at;
        return true;
      }
    }
    return false;
  }
  const re2::StringPiece text(base + pos_, end - pos_);
  re2::StringPiece found;
  // One RE2 call searches the whole region. never_nl keeps any match inside one line, so the
  // match's position is enough to find its line.
  if (!regex_.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &found, 1)) return false;
  const std::size_t at = static_cast<std::size_t>(found.data() - base);
  // An empty match after the last line end is not on a line.
  if (at >= end && base[at - 1] == '\n') return false;
  // The search for the line start goes back no further than pos_, which is always a line start.
  const void* lf = at > pos_ ? ::memrchr(base + pos_, '\n', at - pos_) : nullptr;
  start = lf == nullptr ? pos_ : static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
  stop = line_end(at, end);
  return true;
}

bool LineSearcher::search_region(std::size_t end, LineSink& sink) {
  const char* const base = buffer_.get();
  std::size_t start = 0;
  std::size_t stop = 0;
  // Each found match is preceded by the after-context still owed to the last match and the
  // before-context of this one, so lines reach the sink in file order.
  while (pos_ < end && next_match(end, start, stop)) {
    if (!emit_after(start, sink) || !emit_before(start, sink)) return false;
    if (!sink.on_match(line_number(start), std::string_view(base + start, stop - start))) return false;
    printed_ = pos_ = stop;
    after_left_ = context_;
  }
  if (!emit_after(end, sink)) return false;
  // Lines left after the after-context hold no match, so the whole region counts as searched.
  pos_ = end;
  return true;
}

SearchEnd LineSearcher::search_file(int fd, std::uint64_t size, LineSink& sink, const std::atomic<bool>* cancel) {
  if (!buffer_) {
    // The buffer is kept between files of one searcher; only the per-file positions are reset
    // below.
    capacity_ = 2 * kReadBlockBytes;
    buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
  }
  len_ = pos_ = printed_ = counted_at_ = after_left_ = 0;
  counted_line_ = 1;
  eof_ = false;
  Source source;
  source.fd = fd;
  source.size = size;
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return SearchEnd::Stopped;
    if (!fill(source)) return SearchEnd::Failed;
    std::size_t end = len_;
    if (!eof_) {
      // Every line end before the new bytes was searched already: look at the new bytes only.
      const void* lf = ::memrchr(buffer_.get() + fresh_, '\n', len_ - fresh_);
      // Without an LF among the new bytes the last line is unfinished, so more is read before
      // anything is searched.
      if (lf == nullptr) continue;
      end = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.get()) + 1;
    }
    // A false answer from the sink is reported as Stopped; read errors and over-long lines come
    // from fill as Failed.
    if (!search_region(end, sink)) return SearchEnd::Stopped;
    if (eof_) return SearchEnd::Done;
  }
}

}  // namespace quorvel::tools::search
