#include "tools/fs/line_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace quorvel::tools::fs {

namespace {

constexpr std::size_t kContext = 3;

std::atomic<void (*)()> g_diff_observer{nullptr};

/// Myers' O((N+M)D) algorithm in linear space: find the middle snake of the shortest edit path,
/// split there and recurse, marking every removed and added line. No heuristics, so the script
/// is minimal however long that takes.
class Myers {
 public:
  Myers(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b)
      : a_(a),
        b_(b),
        offset_(static_cast<std::ptrdiff_t>(b.size()) + 1),
        forward_(a.size() + b.size() + 3),
        backward_(a.size() + b.size() + 3),
        deleted(a.size(), false),
        inserted(b.size(), false) {}

  void compare(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff, std::ptrdiff_t ylim) {
    while (xoff < xlim && yoff < ylim && a_[xoff] == b_[yoff]) ++xoff, ++yoff;
    while (xoff < xlim && yoff < ylim && a_[xlim - 1] == b_[ylim - 1]) --xlim, --ylim;
    if (xoff == xlim) {
      for (auto y = yoff; y < ylim; ++y) inserted[y] = true;
    } else if (yoff == ylim) {
      for (auto x = xoff; x < xlim; ++x) deleted[x] = true;
    } else {
      const auto [xmid, ymid] = middle(xoff, xlim, yoff, ylim);
      compare(xoff, xmid, yoff, ymid);
      compare(xmid, xlim, ymid, ylim);
    }
  }

 private:
  std::ptrdiff_t& fwd(std::ptrdiff_t diagonal) { return forward_[diagonal + offset_]; }
  std::ptrdiff_t& bwd(std::ptrdiff_t diagonal) { return backward_[diagonal + offset_]; }

  /// A point on the middle snake of a shortest path through the box; both halves are non-empty
  /// problems with a smaller edit distance.
  std::pair<std::ptrdiff_t, std::ptrdiff_t> middle(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff,
                                                   std::ptrdiff_t ylim) {
    const std::ptrdiff_t dmin = xoff - ylim;
    const std::ptrdiff_t dmax = xlim - yoff;
    const std::ptrdiff_t fmid = xoff - yoff;
    const std::ptrdiff_t bmid = xlim - ylim;
    std::ptrdiff_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    fwd(fmid) = xoff;
    bwd(bmid) = xlim;
    for (;;) {
      // One more edit forward: extend every reachable diagonal as far as it follows equal lines.
      if (fmin > dmin) {
        fwd(--fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fwd(++fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (std::ptrdiff_t d = fmax; d >= fmin; d -= 2) {
        const std::ptrdiff_t low = fwd(d - 1), high = fwd(d + 1);
        std::ptrdiff_t x = low < high ? high : low + 1;
        std::ptrdiff_t y = x - d;
        while (x < xlim && y < ylim && a_[x] == b_[y]) ++x, ++y;
        fwd(d) = x;
        if (odd && bmin <= d && d <= bmax && bwd(d) <= x) return {x, y};
      }
      // One more edit backward from the end of the box.
      if (bmin > dmin) {
        bwd(--bmin - 1) = PTRDIFF_MAX;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bwd(++bmax + 1) = PTRDIFF_MAX;
      } else {
        --bmax;
      }
      for (std::ptrdiff_t d = bmax; d >= bmin; d -= 2) {
        const std::ptrdiff_t low = bwd(d - 1), high = bwd(d + 1);
        std::ptrdiff_t x = low < high ? low : high - 1;
        std::ptrdiff_t y = x - d;
        while (x > xoff && y > yoff && a_[x - 1] == b_[y - 1]) --x, --y;
        bwd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fwd(d)) return {x, y};
      }
    }
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  std::ptrdiff_t offset_;
  std::vector<std::ptrdiff_t> forward_;
  std::vector<std::ptrdiff_t> backward_;

 public:
  std::vector<bool> deleted;
  std::vector<bool> inserted;
};

void add_op(std::vector<DiffOp>& ops, DiffOp::Kind kind, std::size_t old_index, std::size_t new_index) {
  if (!ops.empty() && ops.back().kind == kind) {
    if (kind != DiffOp::Kind::Insert) ++ops.back().old_len;
    if (kind != DiffOp::Kind::Delete) ++ops.back().new_len;
    return;
  }
  ops.push_back(DiffOp{kind, old_index, kind == DiffOp::Kind::Insert ? 0U : 1U, new_index,
                       kind == DiffOp::Kind::Delete ? 0U : 1U});
}

/// Length of the common prefix of two byte ranges, compared a block at a time.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  constexpr std::size_t kBlock = 4096;
  std::size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

/// Length of the common suffix of two byte ranges.
std::size_t common_suffix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  constexpr std::size_t kBlock = 4096;
  std::size_t i = 0;
  while (i + kBlock <= n &&
         std::memcmp(a.data() + a.size() - i - kBlock, b.data() + b.size() - i - kBlock, kBlock) == 0) {
    i += kBlock;
  }
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

/// "start,len", or "start" for one line; an empty range names the line before it.
std::string range_text(std::size_t start, std::size_t len) {
  if (len == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", len == 0 ? start : start + 1, len);
}

void put_line(std::string& out, char tag, std::string_view line) {
  out += tag;
  out.append(line);
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

/// Renders the script over lines numbered from `base` (0-based line number of lines[0]).
std::string render(const std::vector<DiffOp>& script, std::span<const std::string_view> old_lines,
                   std::span<const std::string_view> new_lines, std::size_t base, std::string_view label) {
  std::vector<DiffOp> ops = script;
  const bool changed =
      std::any_of(ops.begin(), ops.end(), [](const DiffOp& op) { return op.kind != DiffOp::Kind::Equal; });
  if (!changed) return {};

  // Group the runs into hunks: unchanged runs at the ends shrink to the context, and an unchanged
  // run longer than twice the context splits two hunks.
  if (ops.front().kind == DiffOp::Kind::Equal && ops.front().old_len > kContext) {
    const std::size_t cut = ops.front().old_len - kContext;
    ops.front().old_index += cut;
    ops.front().new_index += cut;
    ops.front().old_len = ops.front().new_len = kContext;
  }
  if (ops.back().kind == DiffOp::Kind::Equal && ops.back().old_len > kContext) {
    ops.back().old_len = ops.back().new_len = kContext;
  }
  std::vector<std::vector<DiffOp>> hunks(1);
  for (const DiffOp& op : ops) {
    if (op.kind == DiffOp::Kind::Equal && op.old_len > 2 * kContext) {
      hunks.back().push_back(DiffOp{op.kind, op.old_index, kContext, op.new_index, kContext});
      hunks.emplace_back();
      const std::size_t skip = op.old_len - kContext;
      hunks.back().push_back(DiffOp{op.kind, op.old_index + skip, kContext, op.new_index + skip, kContext});
      continue;
    }
    hunks.back().push_back(op);
  }
  if (hunks.back().size() == 1 && hunks.back().front().kind == DiffOp::Kind::Equal) hunks.pop_back();

  std::string out = fmt::format("--- {}\n+++ {}\n", label, label);
  for (const auto& hunk : hunks) {
    const std::size_t old_start = hunk.front().old_index;
    const std::size_t old_end = hunk.back().old_index + hunk.back().old_len;
    const std::size_t new_start = hunk.front().new_index;
    const std::size_t new_end = hunk.back().new_index + hunk.back().new_len;
    out += fmt::format("@@ -{} +{} @@\n", range_text(base + old_start, old_end - old_start),
                       range_text(base + new_start, new_end - new_start));
    for (const DiffOp& op : hunk) {
      switch (op.kind) {
        case DiffOp::Kind::Equal:
          for (std::size_t i = 0; i < op.old_len; ++i) put_line(out, ' ', old_lines[op.old_index + i]);
          break;
        case DiffOp::Kind::Delete:
          for (std::size_t i = 0; i < op.old_len; ++i) put_line(out, '-', old_lines[op.old_index + i]);
          break;
        case DiffOp::Kind::Insert:
          for (std::size_t i = 0; i < op.new_len; ++i) put_line(out, '+', new_lines[op.new_index + i]);
          break;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

std::vector<DiffOp> diff_lines(std::span<const std::string_view> old_lines,
                               std::span<const std::string_view> new_lines) {
  // Equal lines get equal numbers, so the algorithm compares integers.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  auto number = [&ids](std::span<const std::string_view> lines) {
    std::vector<std::uint32_t> numbered;
    numbered.reserve(lines.size());
    for (std::string_view line : lines) {
      numbered.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    }
    return numbered;
  };
  const std::vector<std::uint32_t> a = number(old_lines);
  const std::vector<std::uint32_t> b = number(new_lines);

  Myers myers(a, b);
  myers.compare(0, static_cast<std::ptrdiff_t>(a.size()), 0, static_cast<std::ptrdiff_t>(b.size()));

  std::vector<DiffOp> ops;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && myers.deleted[i]) {
      add_op(ops, DiffOp::Kind::Delete, i++, j);
    } else if (j < b.size() && myers.inserted[j]) {
      add_op(ops, DiffOp::Kind::Insert, i, j++);
    } else {
      add_op(ops, DiffOp::Kind::Equal, i++, j++);
    }
  }
  return ops;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view label) {
  if (auto* observer = g_diff_observer.load(std::memory_order_acquire)) observer();
  // Only the part between the common leading and trailing lines needs the diff algorithm; a
  // one-line change in a large file then costs two block compares and a few lines of work. The
  // window keeps up to 3 common lines on each side, which is all the context a hunk shows.
  std::size_t prefix = common_prefix(old_text, new_text);
  {
    const std::size_t lf = prefix == 0 ? std::string_view::npos : old_text.rfind('\n', prefix - 1);
    prefix = lf == std::string_view::npos ? 0 : lf + 1;
  }
  const std::string_view old_rest = old_text.substr(prefix);
  const std::string_view new_rest = new_text.substr(prefix);
  std::size_t suffix = common_suffix(old_rest, new_rest);
  if (suffix > 0) {
    const std::size_t old_at = old_text.size() - suffix;
    const std::size_t new_at = new_text.size() - suffix;
    const bool old_line_start = old_at == prefix || old_text[old_at - 1] == '\n';
    const bool new_line_start = new_at == prefix || new_text[new_at - 1] == '\n';
    if (!old_line_start || !new_line_start) {
      const std::size_t lf = old_text.find('\n', old_at);
      suffix = lf == std::string_view::npos ? 0 : old_text.size() - (lf + 1);
    }
  }

  // Widen the window by up to kContext common lines on each side.
  std::size_t start = prefix;
  for (std::size_t k = 0; k < kContext && start > 0; ++k) {
    const std::size_t lf = start >= 2 ? old_text.rfind('\n', start - 2) : std::string_view::npos;
    start = lf == std::string_view::npos ? 0 : lf + 1;
  }
  std::size_t tail = suffix;  // bytes of the common suffix left outside the window
  for (std::size_t k = 0; k < kContext && tail > 0; ++k) {
    const std::size_t at = old_text.size() - tail;
    const std::size_t lf = old_text.find('\n', at);
    tail = lf == std::string_view::npos ? 0 : old_text.size() - (lf + 1);
  }
  const std::size_t base = static_cast<std::size_t>(std::count(old_text.begin(), old_text.begin() + start, '\n'));

  const std::string_view old_window = old_text.substr(start, old_text.size() - tail - start);
  const std::string_view new_window = new_text.substr(start, new_text.size() - tail - start);
  const auto old_lines = split_lines(old_window);
  const auto new_lines = split_lines(new_window);
  return render(diff_lines(old_lines, new_lines), old_lines, new_lines, base, label);
}

void set_diff_observer_for_testing(void (*observer)()) noexcept {
  g_diff_observer.store(observer, std::memory_order_release);
}

}  // namespace quorvel::tools::fs
