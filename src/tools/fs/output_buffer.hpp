#pragma once
// A reply text with a byte budget, filled one line at a time: a line goes in (followed by one LF)
// only while the whole text stays within the budget; the first line that does not fit marks the
// buffer full and every later line is refused, even a short one. Used by fs_read, fs_list and the
// search tools.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::tools::fs {

class OutputBuffer {
 public:
  explicit OutputBuffer(std::size_t limit) : limit_(limit) {}

  /// Appends `line` and an LF if they fit; false (and full from then on) otherwise.
  bool push_line(std::string_view line) {
    if (full_ || text_.size() + line.size() + 1 > limit_) {
      full_ = true;
      return false;
    }
    text_.append(line);
    text_ += '\n';
    return true;
  }

  /// Formats one line and appends it as push_line(std::string_view) does.
  template <class... Args>
  bool push_line(fmt::format_string<Args...> format, Args&&... args) {
    if (full_) return false;
    return push_line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
  }

  bool full() const noexcept { return full_; }
  std::size_t limit() const noexcept { return limit_; }
  const std::string& text() const noexcept { return text_; }
  /// The text, moved out; the buffer is left empty.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::size_t limit_;
  bool full_ = false;
};

}  // namespace quorvel::tools::fs
