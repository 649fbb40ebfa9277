#include "tools/search/name_glob.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>
#include <vector>

#include "common/utf.hpp"

namespace quorvel::tools::search {
namespace {

// One character of the pattern as an RE2 atom that matches exactly it.
void append_literal(std::string& out, char32_t c) {
  if (c < 0x80 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
    out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    common::append_utf8(out, c);
  }
}

std::string describe(char32_t c) {
  std::string text;
  common::append_utf8(text, c);
  return text;
}

class Translator {
 public:
  explicit Translator(std::u32string chars) : chars_(std::move(chars)) {}

  Expected<std::string, std::string> run() {
    while (at_ < chars_.size()) {
      const char32_t c = chars_[at_];
      switch (c) {
        case '*': star(); break;
        case '?':
          out_ += '.';
          ++at_;
          break;
        case '[':
          if (auto failed = bracket()) return unexpected(std::move(*failed));
          break;
        case '{':
          if (in_group_) return unexpected(std::string("nested alternate groups are not allowed"));
          in_group_ = true;
          out_ += "(?:";
          ++at_;
          break;
        case ',':
          out_ += in_group_ ? "|" : "\\x{2c}";
          ++at_;
          break;
        case '}':
          if (in_group_) {
            in_group_ = false;
            out_ += ')';
          } else {
            append_literal(out_, c);
          }
          ++at_;
          break;
        default:
          append_literal(out_, c);
          ++at_;
          break;
      }
    }
    if (in_group_) return unexpected(std::string("unclosed alternate group; missing '}'"));
    return std::move(out_);
  }

 private:
  bool component_start() const { return at_ == 0 || chars_[at_ - 1] == '/'; }

  // `*` is any run of characters. `**` spans folders as a whole component: at the start before
  // `/` it also matches nothing ("**/x" finds "x"), between two `/` it also matches a single
  // `/` ("a/**/b" finds "a/b"); elsewhere it is a plain `*`.
  void star() {
    const bool twice = at_ + 1 < chars_.size() && chars_[at_ + 1] == '*';
    if (!twice) {
      out_ += ".*";
      ++at_;
      return;
    }
    const bool starts = component_start();
    const std::size_t after = at_ + 2;
    const bool ends = after == chars_.size() || chars_[after] == '/';
    if (starts && ends && after < chars_.size()) {
      if (at_ == 0) {
        out_ += "(?:/?|.*/)";
      } else {
        // The `/` before was already written: "a/" + "(?:|.*/)" matches "a/b" and "a/x/b".
        out_ += "(?:|.*/)";
      }
      at_ = after + 1;
      return;
    }
    out_ += ".*";
    at_ = after;
  }

  // A class: `[` then an optional `!` or `^`, a `]` right after that taken literally, single
  // characters and ranges `a-z`, up to the closing `]`.
  std::optional<std::string> bracket() {
    std::size_t i = at_ + 1;
    bool negated = false;
    if (i < chars_.size() && (chars_[i] == '!' || chars_[i] == '^')) {
      negated = true;
      ++i;
    }
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool first = true;
    for (;;) {
      if (i >= chars_.size()) return std::string("unclosed character class; missing ']'");
      const char32_t c = chars_[i];
      if (c == ']' && !first) break;
      first = false;
      if (i + 2 < chars_.size() && chars_[i + 1] == '-' && chars_[i + 2] != ']') {
        const char32_t end = chars_[i + 2];
        if (end < c) return fmt::format("invalid range; '{}' > '{}'", describe(c), describe(end));
        ranges.emplace_back(c, end);
        i += 3;
      } else {
        ranges.emplace_back(c, c);
        ++i;
      }
    }
    out_ += negated ? "[^" : "[";
    for (const auto& [from, to] : ranges) {
      out_ += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(from));
      if (to != from) out_ += fmt::format("-\\x{{{:x}}}", static_cast<std::uint32_t>(to));
    }
    out_ += ']';
    at_ = i + 1;
    return std::nullopt;
  }

  std::u32string chars_;
  std::size_t at_ = 0;
  std::string out_;
  bool in_group_ = false;
};

}  // namespace

bool is_glob_pattern(std::string_view pattern) { return pattern.find_first_of("[{*?") != std::string_view::npos; }

Expected<std::string, std::string> glob_to_regex(std::string_view pattern) {
  // The pattern as characters, a backslash standing for the separator. A byte sequence that is
  // not UTF-8 stands for U+FFFD, as it does in the paths matched.
  std::u32string chars;
  for (std::size_t at = 0; at < pattern.size();) {
    const common::Utf8Step step = common::decode_utf8_step(pattern, at);
    chars.push_back(step.scalar == '\\' ? U'/' : step.scalar);
    at += step.length;
  }
  return Translator(std::move(chars)).run();
}

Expected<NameGlob, std::string> NameGlob::compile(std::string_view pattern) {
  auto body = glob_to_regex(pattern);
  if (!body) return unexpected(std::move(body.error()));
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(false);
  options.set_dot_nl(true);
  auto regex = std::make_shared<const RE2>(*body, options);
  if (!regex->ok()) return unexpected(regex->error());
  return NameGlob(std::move(regex));
}

bool NameGlob::matches(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *regex_);
}

const std::string& NameGlob::expression() const { return regex_->pattern(); }

}  // namespace quorvel::tools::search
