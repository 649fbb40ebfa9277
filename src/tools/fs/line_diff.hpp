#pragma once
// Line diffs: a minimal edit script by Myers' algorithm (linear space, no time limit) and its
// unified rendering with 3 lines of context, as fs_edit shows a change.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tools::fs {

/// One run of an edit script: `old_len` lines of the old text at `old_index` are kept (Equal,
/// where new_len == old_len) or removed (Delete), or `new_len` lines of the new text at
/// `new_index` are added (Insert).
struct DiffOp {
  enum class Kind { Equal, Delete, Insert };
  Kind kind;
  std::size_t old_index;
  std::size_t old_len;
  std::size_t new_index;
  std::size_t new_len;
  friend bool operator==(const DiffOp&, const DiffOp&) = default;
};

/// Splits after each LF; a CR before it belongs to the line, a last piece without LF is a line.
std::vector<std::string_view> split_lines(std::string_view text);

/// A minimal edit script turning `old_lines` into `new_lines`: the fewest removed plus added
/// lines. Within a change, removals come before additions.
std::vector<DiffOp> diff_lines(std::span<const std::string_view> old_lines,
                               std::span<const std::string_view> new_lines);

/// The unified diff of two texts: "--- {label}" and "+++ {label}" headers, then hunks with
/// 3 lines of context (hunks closer than 7 unchanged lines are merged). Empty when the texts
/// have the same lines.
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view label);

/// For tests: `observer` is called at the start of every unified_diff, on the thread that makes
/// it, so that a test can see which thread a tool diffs on (fs_edit: a blocking pool thread, never
/// a runtime worker). nullptr, the default, calls nothing.
void set_diff_observer_for_testing(void (*observer)()) noexcept;

}  // namespace quorvel::tools::fs
