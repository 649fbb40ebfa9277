#pragma once
// How the git runner holds one output stream of git while it arrives. Either whole, up to a cap
// (git_status and git_commit need every byte and fail cleanly past the cap), or as only what a
// cut reply needs: the bytes are decoded on the fly and just a head and a tail are kept, so
// `git diff` of a huge change costs no more memory than the reply, and the reply is the same
// text that trimming and cutting the whole output would give.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::tools::git {

/// Past this many bytes a whole-kept stream fails the run.
inline constexpr std::size_t kWholeOutputCap = 64 * 1024 * 1024;

class GitCapture {
 public:
  /// Keeps every byte, up to `cap`; more marks the capture as overflowed.
  static GitCapture whole(std::size_t cap = kWholeOutputCap);
  /// Keeps what truncate_output(trailing-white-space-trimmed text, budget) needs.
  static GitCapture cut(std::size_t budget);

  void append(std::string_view bytes);

  /// A whole-kept stream that passed its cap.
  bool overflowed() const noexcept { return overflowed_; }

  /// Whole: the bytes decoded as UTF-8 (each ill-formed sequence as U+FFFD). Cut: the decoded
  /// text without trailing white space, cut to the budget (its first quarter, the omission line,
  /// the rest from the end). One exception, knowingly left: when the text ends in more white
  /// space than the kept tail holds (over 64 KiB of it), the omitted count is a lower bound.
  std::string finish();

 private:
  enum class Mode { Whole, Cut };
  GitCapture(Mode mode, std::size_t limit) : mode_(mode), limit_(limit) {}

  void take_decoded(std::string_view text);
  std::string finish_cut();

  Mode mode_;
  std::size_t limit_;  // Whole: the cap; Cut: the budget
  bool overflowed_ = false;
  std::string raw_;       // Whole: every byte; Cut: the undecoded end of an incomplete character
  std::string small_;     // Cut: the whole decoded text while it is short
  bool spilled_ = false;  // Cut: small_ grew too long and was split into head_ and tail_
  std::string head_;
  std::string tail_;  // a ring of the last decoded bytes, oldest at tail_start_
  std::size_t tail_start_ = 0;
  std::uint64_t total_ = 0;  // decoded bytes seen
};

}  // namespace quorvel::tools::git
