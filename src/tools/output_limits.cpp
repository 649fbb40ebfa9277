/*
 * Byte and character cuts that snap to UTF-8 boundaries, so no kept piece of a cut text splits a
 * character.
 */
#include "tools/output_limits.hpp"

#include <fmt/format.h>

#include "common/utf.hpp"

namespace quorvel::tools {

std::string truncate_output(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return std::string(text);
  // Example: a budget of 100 allows up to 25 bytes of head and 75 of tail; rounding the head end
  // down and the tail start up can only shrink them, and the marker reports the bytes actually
  // skipped.
  const std::size_t head_budget = budget / 4;
  const std::size_t tail_budget = budget - head_budget;
  const std::size_t head_end = common::floor_char_boundary(text, head_budget);
  const std::size_t tail_start = common::ceil_char_boundary(text, text.size() - tail_budget);
  return fmt::format("{}\n\u2026 [{} bytes omitted] \u2026\n{}", text.substr(0, head_end), tail_start - head_end,
                     text.substr(tail_start));
}

std::string truncate_line(std::string_view line, std::size_t max_chars) {
  const auto keep = common::utf8_prefix_length(line, max_chars);
  if (!keep) return std::string(line);
  std::string out(line.substr(0, *keep));
  out += "\u2026 [line truncated]";
  return out;
}

}  // namespace quorvel::tools
