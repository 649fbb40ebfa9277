#include "tools/search/content_pattern.hpp"

#include <glib.h>
#include <re2/re2.h>

#include "common/utf.hpp"

namespace quorvel::tools::search {
namespace {

class FactScanner {
 public:
  explicit FactScanner(std::string_view pattern) : text_(pattern) {}

  LiteralFacts run() {
    while (at_ < text_.size()) {
      if (in_class_) {
        class_char();
      } else {
        plain_char();
      }
    }
    return facts_;
  }

 private:
  char32_t peek(std::size_t ahead = 0) const {
    std::size_t at = at_;
    for (std::size_t i = 0; i <= ahead; ++i) {
      if (at >= text_.size()) return 0;
      const common::Utf8Step step = common::decode_utf8_step(text_, at);
      if (i == ahead) return step.scalar;
      at += step.length;
    }
    return 0;
  }
  char32_t take() {
    const common::Utf8Step step = common::decode_utf8_step(text_, at_);
    at_ += step.length;
    return step.scalar;
  }
  void note(char32_t c) {
    facts_.any = true;
    if (g_unichar_isupper(c) || g_unichar_istitle(c)) facts_.upper = true;
  }
  // Skips up to and including `end`, or to the end of the pattern.
  void skip_past(char end) {
    const std::size_t found = text_.find(end, at_);
    at_ = found == std::string_view::npos ? text_.size() : found + 1;
  }

  // A backslash sequence (the backslash already taken), in or out of a class.
  void escape() {
    if (at_ >= text_.size()) return;
    const char32_t c = take();
    switch (c) {
      case 'Q': {  // literal text up to \E
        const std::size_t end = text_.find("\\E", at_);
        const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
        while (at_ < stop) note(take());
        at_ = end == std::string_view::npos ? text_.size() : end + 2;
        return;
      }
      case 'p':
      case 'P':
        if (peek() == '{') {
          skip_past('}');
        } else if (at_ < text_.size()) {
          take();
        }
        return;
      case 'x': {
        std::string digits;
        if (peek() == '{') {
          ++at_;
          const std::size_t end = text_.find('}', at_);
          if (end == std::string_view::npos) {
            at_ = text_.size();
            return;
          }
          digits = std::string(text_.substr(at_, end - at_));
          at_ = end + 1;
        } else {
          for (int i = 0; i < 2 && at_ < text_.size(); ++i) digits += static_cast<char>(text_[at_++]);
        }
        char32_t value = 0;
        for (char d : digits) {
          const int v = g_ascii_xdigit_value(d);
          if (v < 0 || value > 0x10FFFF) return;
          value = value * 16 + static_cast<char32_t>(v);
        }
        note(value);
        return;
      }
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'C':
      case 'E': return;  // classes and assertions: no literal
      default:
        // \n, \t, octal digits and escaped punctuation stand for one character.
        note(c);
        return;
    }
  }

  void plain_char() {
    const char32_t c = take();
    switch (c) {
      case '\\': escape(); return;
      case '[':
        in_class_ = true;
        class_start_ = true;
        if (peek() == '^') take();
        return;
      case '(':
        if (peek() == '?') {
          // Flags and group names are not literals: "(?i)", "(?i:", "(?P<name>".
          take();
          if (peek() == 'P' && peek(1) == '<') {
            skip_past('>');
          } else {
            while (at_ < text_.size() && peek() != ')' && peek() != ':') take();
            if (at_ < text_.size()) take();
          }
        }
        return;
      case '{': {
        // A repetition count {n}, {n,} or {n,m}; otherwise a plain brace.
        std::size_t i = at_;
        bool digits = false;
        while (i < text_.size() && (text_[i] >= '0' && text_[i] <= '9')) i++, digits = true;
        if (digits && i < text_.size() && text_[i] == ',') {
          ++i;
          while (i < text_.size() && (text_[i] >= '0' && text_[i] <= '9')) ++i;
        }
        if (digits && i < text_.size() && text_[i] == '}') {
          at_ = i + 1;
        } else {
          note(c);
        }
        return;
      }
      case '.':
      case '^':
      case '$':
      case '|':
      case ')':
      case '*':
      case '+':
      case '?': return;
      default: note(c); return;
    }
  }

  void class_char() {
    const bool first = class_start_;
    class_start_ = false;
    const char32_t c = peek();
    if (c == ']' && !first) {
      take();
      in_class_ = false;
      return;
    }
    if (c == '[' && peek(1) == ':') {
      const std::size_t end = text_.find(":]", at_ + 2);
      if (end != std::string_view::npos) {
        at_ = end + 2;
        return;
      }
    }
    take();
    if (c == '\\') {
      escape();
      return;
    }
    if (c == '-' && !first && peek() != ']') return;  // a range's dash
    note(c);
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool in_class_ = false;
  bool class_start_ = false;
  LiteralFacts facts_;
};

}  // namespace

LiteralFacts literal_facts(std::string_view pattern, bool literal) {
  if (!literal) return FactScanner(pattern).run();
  LiteralFacts facts;
  for (std::size_t at = 0; at < pattern.size();) {
    const common::Utf8Step step = common::decode_utf8_step(pattern, at);
    at += step.length;
    facts.any = true;
    if (g_unichar_isupper(step.scalar) || g_unichar_istitle(step.scalar)) facts.upper = true;
  }
  return facts;
}

bool is_case_insensitive(std::string_view pattern, bool literal, std::optional<bool> case_sensitive) {
  if (case_sensitive) return !*case_sensitive;
  const LiteralFacts facts = literal_facts(pattern, literal);
  return facts.any && !facts.upper;
}

bool needs_line_by_line(std::string_view pattern, bool literal) {
  if (literal) return false;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] == '\\') {
      if (at + 1 < pattern.size() && std::string_view("AzC").find(pattern[at + 1]) != std::string_view::npos) {
        return true;
      }
      ++at;  // the escaped character is taken with its backslash
    } else if (pattern.substr(at).starts_with("(?")) {
      // Group flags, "(?i-m)" or "(?-m:...)": an `m` after the `-` turns multi-line mode off.
      bool off = false;
      for (std::size_t i = at + 2; i < pattern.size() && (g_ascii_isalpha(pattern[i]) || pattern[i] == '-'); ++i) {
        if (pattern[i] == '-') off = true;
        if (off && pattern[i] == 'm') return true;
      }
    }
  }
  return false;
}

Expected<ContentMatcher, std::string> compile_content_pattern(std::string_view pattern, bool literal,
                                                              bool case_insensitive) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_nl(true);
  options.set_case_sensitive(!case_insensitive);
  options.set_literal(literal);
  // RE2 wants UTF-8: text that is not is matched as its lossy form.
  std::string text = common::utf8_lossy(pattern);
  const bool by_line = needs_line_by_line(text, literal);
  if (!literal) text.insert(0, "(?m)");
  auto regex = std::make_shared<const re2::RE2>(text, options);
  if (!regex->ok()) {
    // RE2 quotes the faulty expression, which would show our "(?m)"; the flag cannot make or
    // mend a syntax error, so the pattern's own error is the one reported.
    if (!literal) {
      const re2::RE2 bare(common::utf8_lossy(pattern), options);
      if (!bare.ok()) return unexpected(bare.error());
    }
    return unexpected(regex->error());
  }
  return ContentMatcher{std::move(regex), by_line};
}

}  // namespace quorvel::tools::search
