/*
 * Compiles glob patterns over bytes and matches text against them. build turns the pattern into
 * tokens: escaped and plain bytes, `?`, bracket classes held as 256-bit sets in `sets_` and
 * referred to by index, and star runs that become Star, AnyRun or DirRun. It then sorts the
 * pattern into Literal, Suffix or General, and General keeps its leading bytes as a prefix string.
 * matches dispatches on that shape, and General runs a bit-parallel automaton over the text after
 * the prefix. No `?`, single star or class ever matches `/`; only the double-star forms cross
 * separators.
 */
#include "tools/fs/glob.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

namespace quorvel::tools::fs {
namespace {

using ByteSet = std::bitset<256>;

// Inclusive at both ends. When `first` is greater than `last` nothing is added, so a reversed
// range such as `z-a` is empty.
void add_range(ByteSet& set, unsigned first, unsigned last) {
  for (unsigned c = first; c <= last && c < 256; ++c) set.set(c);
}

// The POSIX classes, with the ASCII-only meaning git gives them.
bool add_named_class(ByteSet& set, std::string_view name) {
  if (name == "alnum") {
    add_range(set, '0', '9');
    add_range(set, 'A', 'Z');
    add_range(set, 'a', 'z');
  } else if (name == "alpha") {
    add_range(set, 'A', 'Z');
    add_range(set, 'a', 'z');
  } else if (name == "blank") {
    set.set(' ');
    set.set('\t');
  } else if (name == "cntrl") {
    add_range(set, 0x00, 0x1f);
    set.set(0x7f);
  } else if (name == "digit") {
    add_range(set, '0', '9');
  } else if (name == "graph") {
    add_range(set, 0x21, 0x7e);
  } else if (name == "lower") {
    add_range(set, 'a', 'z');
  } else if (name == "print") {
    add_range(set, 0x20, 0x7e);
  } else if (name == "punct") {
    for (unsigned char c : std::string_view("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")) set.set(c);
  } else if (name == "space") {
    // Only space, tab, LF and CR; vertical tab and form feed are not members.
    for (unsigned char c : std::string_view(" \t\n\r")) set.set(c);
  } else if (name == "upper") {
    add_range(set, 'A', 'Z');
  } else if (name == "xdigit") {
    add_range(set, '0', '9');
    add_range(set, 'A', 'F');
    add_range(set, 'a', 'f');
  } else {
    return false;
  }
  return true;
}

// Reads a bracket class whose `[` is at p[start]; on success `next` is the index after its `]`.
// The first member is taken literally even when it is `]`; `a-z` is a range unless the `-`
// comes first or last; a backslash escapes one member; `[:name:]` adds a named class, and a
// `[:` without a closing `:]` is a literal `[`.
Expected<ByteSet, std::string> parse_class(std::string_view p, std::size_t start, std::size_t& next) {
  ByteSet set;
  std::size_t i = start + 1;
  bool negated = false;
  // `!` or `^` directly after the `[` negates the class; the flip happens at the end.
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  const auto unclosed = [&] { return unexpected(fmt::format("unclosed character class at offset {}", start)); };
  // Reset to -1 after a range or named class, so `[a-c-e]` is a, b, c, then a literal `-`, then e.
  int previous = -1;  // the last single member, the start of a possible range
  bool first = true;
  for (;; first = false) {
    if (i >= p.size()) return unclosed();
    const auto c = static_cast<unsigned char>(p[i]);
    // `first` stays true after a negation mark, so `[]a]` and `[!]]` both take `]` as a member.
    if (c == ']' && !first) {
      next = i + 1;
      break;
    }
    if (c == '\\') {
      // A backslash as the last byte leaves the class unclosed.
      if (i + 1 >= p.size()) return unclosed();
      const auto escaped = static_cast<unsigned char>(p[i + 1]);
      set.set(escaped);
      previous = escaped;
      i += 2;
    } else if (c == '-' && previous >= 0 && i + 1 < p.size() && p[i + 1] != ']') {
      std::size_t end_at = i + 1;
      if (p[end_at] == '\\') {
        ++end_at;
        if (end_at >= p.size()) return unclosed();
      }
      // The range end may be escaped, e.g. `[a-\]]` runs from `a` to `]`.
      add_range(set, static_cast<unsigned>(previous), static_cast<unsigned char>(p[end_at]));
      previous = -1;
      i = end_at + 1;
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t name_start = i + 2;
      // The first `]` after `[:` decides. In `[[:x]`, that `]` has no `:` before it, so `[`, `:`
      // and `x` become plain members and the `]` closes the class.
      const std::size_t close = p.find(']', name_start);
      if (close == std::string_view::npos) return unclosed();
      if (close == name_start || p[close - 1] != ':') {
        // Not a named class after all: the `[` is a member of its own.
        set.set('[');
        previous = '[';
        ++i;
        // The loop step still clears `first`, so a later `]` closes the class.
        continue;
      }
      const std::string_view name = p.substr(name_start, close - 1 - name_start);
      // An unknown name such as `[:word:]` is an error, not literal text.
      if (!add_named_class(set, name)) return unexpected(fmt::format("unknown character class `[:{}:]`", name));
      previous = -1;
      i = close + 1;
    } else {
      set.set(c);
      previous = c;
      ++i;
    }
  }
  if (negated) set.flip();
  // `/` is removed after the flip, so even `[!a]` or `[^[:alpha:]]` never matches a separator.
  set.reset('/');
  return set;
}

// A state set of the matching automaton: inline storage for common pattern sizes.
class StateSets {
 public:
  // Four sets of `words_` words each: current, next, inside and next_inside. 65 states need 2
  // words, 8 in all, which fit the 16 inline words; above 256 states the sets move to the heap.
  explicit StateSets(std::size_t states) : words_((states + 63) / 64) {
    if (words_ * 4 > inline_.size()) heap_.resize(words_ * 4);
    base_ = heap_.empty() ? inline_.data() : heap_.data();
    std::fill(base_, base_ + words_ * 4, 0);
  }
  std::uint64_t* set(std::size_t n) { return base_ + n * words_; }
  std::size_t words() const { return words_; }

 private:
  std::size_t words_;
  std::array<std::uint64_t, 16> inline_{};
  std::vector<std::uint64_t> heap_;
  std::uint64_t* base_;
};

inline bool test_bit(const std::uint64_t* s, std::size_t i) { return (s[i / 64] >> (i % 64)) & 1U; }
inline void set_bit(std::uint64_t* s, std::size_t i) { s[i / 64] |= std::uint64_t{1} << (i % 64); }

}  // namespace

Expected<Glob, std::string> Glob::build(std::string_view p) {
  Glob glob;
  for (std::size_t i = 0; i < p.size();) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '\\') {
      // Any other byte after a backslash becomes a literal Byte token, so `\*` matches only `*`.
      if (i + 1 >= p.size()) return unexpected(std::string("a backslash at the end escapes nothing"));
      glob.tokens_.push_back({Op::Byte, static_cast<std::uint8_t>(p[i + 1])});
      i += 2;
    } else if (c == '?') {
      glob.tokens_.push_back({Op::AnyByte});
      ++i;
    } else if (c == '[') {
      std::size_t next = 0;
      auto set = parse_class(p, i, next);
      if (!set) return unexpected(std::move(set.error()));
      glob.tokens_.push_back({Op::Class, 0, static_cast<std::uint32_t>(glob.sets_.size())});
      glob.sets_.push_back(*set);
      i = next;
    } else if (c == '*') {
      std::size_t end = i;
      while (end < p.size() && p[end] == '*') ++end;
      // A run of stars counts as a double star only when it starts the pattern or follows `/`.
      const bool after_separator = i == 0 || p[i - 1] == '/';
      const bool at_end = end == p.size();
      const bool before_slash = !at_end && p[end] == '/';
      const bool before_escaped_slash = !at_end && p[end] == '\\' && end + 1 < p.size() && p[end + 1] == '/';
      if (end - i >= 2 && after_separator && at_end) {
        glob.tokens_.push_back({Op::AnyRun});
        i = end;
      } else if (end - i >= 2 && after_separator && (before_slash || before_escaped_slash)) {
        glob.tokens_.push_back({Op::DirRun});
        i = end + (before_slash ? 1 : 2);
      } else {
        // Any other run, such as in `a**b` or `***.c`, acts as one Star.
        glob.tokens_.push_back({Op::Star});
        i = end;
      }
    } else {
      glob.tokens_.push_back({Op::Byte, c});
      ++i;
    }
  }

  const auto is_byte = [](const Token& t) { return t.op == Op::Byte; };
  const auto bytes_of = [](auto first, auto last) {
    std::string text;
    for (; first != last; ++first) text.push_back(static_cast<char>(first->byte));
    return text;
  };
  // This also covers an empty pattern, which then matches only empty text, and it comes before
  // `front()` is read.
  if (std::all_of(glob.tokens_.begin(), glob.tokens_.end(), is_byte)) {
    glob.shape_ = Shape::Literal;
    glob.literal_ = bytes_of(glob.tokens_.begin(), glob.tokens_.end());
    glob.tokens_.clear();
  } else if (glob.tokens_.front().op == Op::Star &&
             std::all_of(glob.tokens_.begin() + 1, glob.tokens_.end(), is_byte)) {
    glob.shape_ = Shape::Suffix;
    glob.literal_ = bytes_of(glob.tokens_.begin() + 1, glob.tokens_.end());
    glob.tokens_.clear();
  } else {
    glob.shape_ = Shape::General;
    const auto prefix_end = std::find_if_not(glob.tokens_.begin(), glob.tokens_.end(), is_byte);
    glob.literal_ = bytes_of(glob.tokens_.begin(), prefix_end);
    glob.tokens_.erase(glob.tokens_.begin(), prefix_end);
  }
  return glob;
}

Expected<Glob, std::string> Glob::compile(std::string_view pattern) { return build(pattern); }

Glob Glob::compile_lenient(std::string_view pattern) {
  auto glob = build(pattern);
  // A pattern that fails to build gives a glob that matches nothing, and its error text is
  // dropped.
  if (glob) return std::move(*glob);
  return Glob{};  // Shape::Never
}

bool Glob::matches(std::string_view text) const {
  switch (shape_) {
    case Shape::Never: return false;
    case Shape::Literal: return text == literal_;
    case Shape::Suffix:
      // The part before the suffix must hold no `/`, because the leading Star cannot cross one. So
      // `*.cpp` matches `a.cpp` but not `src/a.cpp`.
      return text.size() >= literal_.size() && text.ends_with(literal_) &&
             text.substr(0, text.size() - literal_.size()).find('/') == std::string_view::npos;
    case Shape::General:
      if (!text.starts_with(literal_)) return false;
      return matches_general(text.substr(literal_.size()));
  }
  return false;
}

// A breadth-first run of the pattern's automaton: state i waits for token i, state n accepts.
// `inside` holds DirRun states that have consumed bytes and may only leave after a `/`.
bool Glob::matches_general(std::string_view text) const {
  const std::size_t n = tokens_.size();
  StateSets sets(n + 1);
  const std::size_t words = sets.words();
  std::uint64_t* current = sets.set(0);
  std::uint64_t* next = sets.set(1);
  std::uint64_t* inside = sets.set(2);
  std::uint64_t* next_inside = sets.set(3);

  const auto close = [&](std::uint64_t* s) {
    for (std::size_t i = 0; i < n; ++i) {
      if (test_bit(s, i) && (tokens_[i].op == Op::Star || tokens_[i].op == Op::AnyRun || tokens_[i].op == Op::DirRun)) {
        set_bit(s, i + 1);
      }
    }
  };
  set_bit(current, 0);
  close(current);

  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    std::fill(next, next + words, 0);
    std::fill(next_inside, next_inside + words, 0);
    bool any = false;
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t bits = current[w]; bits != 0; bits &= bits - 1) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        // The accepting state has no token and consumes nothing, so it drops out once another byte
        // arrives.
        if (i == n) continue;
        const Token& t = tokens_[i];
        switch (t.op) {
          case Op::Byte:
            if (c == t.byte) set_bit(next, i + 1), any = true;
            break;
          case Op::AnyByte:
            if (c != '/') set_bit(next, i + 1), any = true;
            break;
          case Op::Class:
            if (sets_[t.set].test(c)) set_bit(next, i + 1), any = true;
            break;
          // Star stays in its own state on a non-slash byte; the closure after the step lets it
          // move on.
          case Op::Star:
            if (c != '/') set_bit(next, i), any = true;
            break;
          case Op::AnyRun: set_bit(next, i), any = true; break;
          case Op::DirRun:
            // DirRun moves on directly on a `/`; any byte also puts it inside, where it waits for
            // a later `/`.
            set_bit(next_inside, i), any = true;
            if (c == '/') set_bit(next, i + 1);
            break;
        }
      }
      for (std::uint64_t bits = inside[w]; bits != 0; bits &= bits - 1) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        set_bit(next_inside, i), any = true;
        if (c == '/') set_bit(next, i + 1);
      }
    }
    // If no state is live, no later byte can revive one, so the match fails early.
    if (!any) return false;
    // Only `next` is closed, because the inside states move on only through a `/`.
    close(next);
    std::swap(current, next);
    std::swap(inside, next_inside);
  }
  // The text matches only when the accepting state is live after its last byte.
  return test_bit(current, n);
}

}  // namespace quorvel::tools::fs
