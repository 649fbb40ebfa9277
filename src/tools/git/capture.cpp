#include "tools/git/capture.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/utf.hpp"
#include "tools/output_limits.hpp"

namespace quorvel::tools::git {
namespace {

// Room beyond the reply's tail for trailing white space that trimming removes.
constexpr std::size_t kTailSlack = 64 * 1024;
// Room for a character cut at either end of what the reply keeps.
constexpr std::size_t kBoundarySlack = 4;

// How many bytes at the end of `bytes` may begin a character that the next bytes complete.
std::size_t incomplete_suffix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = 1;
    if (byte >= 0xC2 && byte <= 0xDF)
      length = 2;
    else if (byte >= 0xE0 && byte <= 0xEF)
      length = 3;
    else if (byte >= 0xF0 && byte <= 0xF4)
      length = 4;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

GitCapture GitCapture::whole(std::size_t cap) { return GitCapture(Mode::Whole, cap); }

GitCapture GitCapture::cut(std::size_t budget) { return GitCapture(Mode::Cut, budget); }

void GitCapture::append(std::string_view bytes) {
  if (mode_ == Mode::Whole) {
    if (overflowed_) return;
    if (bytes.size() > limit_ - raw_.size()) {
      overflowed_ = true;
      raw_.clear();
      raw_.shrink_to_fit();
      return;
    }
    raw_.append(bytes);
    return;
  }
  // Decode as the bytes come; a character split between two reads waits for its end.
  raw_.append(bytes);
  const std::size_t keep = incomplete_suffix(raw_);
  const std::string decoded = common::utf8_lossy(std::string_view(raw_).substr(0, raw_.size() - keep));
  raw_.erase(0, raw_.size() - keep);
  take_decoded(decoded);
}

void GitCapture::take_decoded(std::string_view text) {
  total_ += text.size();
  const std::size_t head_keep = limit_ / 4 + kBoundarySlack;
  const std::size_t tail_keep = limit_ - limit_ / 4 + kBoundarySlack + kTailSlack;
  if (!spilled_) {
    small_.append(text);
    if (small_.size() <= 2 * (head_keep + tail_keep)) return;
    spilled_ = true;
    head_ = small_.substr(0, head_keep);
    text = std::string_view(small_).substr(small_.size() - tail_keep);
    tail_.assign(text);
    tail_start_ = 0;
    small_.clear();
    small_.shrink_to_fit();
    return;
  }
  // The ring is full: every new byte replaces the oldest one.
  if (text.size() >= tail_keep) {
    tail_.assign(text.substr(text.size() - tail_keep));
    tail_start_ = 0;
    return;
  }
  while (!text.empty()) {
    const std::size_t run = std::min(text.size(), tail_.size() - tail_start_);
    tail_.replace(tail_start_, run, text.substr(0, run));
    text.remove_prefix(run);
    tail_start_ = (tail_start_ + run) % tail_.size();
  }
}

std::string GitCapture::finish() {
  if (mode_ == Mode::Whole) {
    std::string text = common::utf8_lossy(raw_);
    raw_.clear();
    return text;
  }
  if (!raw_.empty()) {
    const std::string rest = common::utf8_lossy(raw_);
    raw_.clear();
    take_decoded(rest);
  }
  if (!spilled_) return truncate_output(common::trim_white_space_end(small_), limit_);
  return finish_cut();
}

std::string GitCapture::finish_cut() {
  std::rotate(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(tail_start_), tail_.end());
  const std::string_view tail = tail_;
  const std::uint64_t tail_offset = total_ - tail.size();  // where the kept tail starts in the text
  const std::string_view trimmed_tail = common::trim_white_space_end(tail);
  const std::uint64_t trimmed_total = total_ - (tail.size() - trimmed_tail.size());

  const std::size_t head_budget = limit_ / 4;
  const std::size_t tail_budget = limit_ - head_budget;
  const std::size_t head_end = common::floor_char_boundary(head_, head_budget);
  // Where the reply's tail starts, as an offset into the kept tail (clamped in the rare case
  // where the trimmed white space reached past the kept bytes).
  const std::uint64_t wanted = trimmed_total > tail_budget ? trimmed_total - tail_budget : 0;
  const std::size_t start_in_tail =
      wanted > tail_offset ? static_cast<std::size_t>(wanted - tail_offset) : std::size_t{0};
  const std::size_t tail_start = common::ceil_char_boundary(trimmed_tail, start_in_tail);
  const std::uint64_t omitted = tail_offset + tail_start - head_end;
  return fmt::format("{}\n\u2026 [{} bytes omitted] \u2026\n{}", std::string_view(head_).substr(0, head_end), omitted,
                     trimmed_tail.substr(tail_start));
}

}  // namespace quorvel::tools::git
