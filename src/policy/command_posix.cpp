#include "policy/command_posix.hpp"

#include <algorithm>

#include "policy/command_syntax.hpp"

namespace quorvel::policy::detail {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
/// Characters that end an unquoted word.
bool ends_word(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
}

/// A pending here-document: its body starts after the next unquoted newline.
struct HereDocument {
  std::string delimiter;
  /// The delimiter was quoted: the body is taken literally.
  bool literal = false;
  /// <<- strips leading tabs from the body lines and the delimiter line.
  bool strip_tabs = false;
};

/// One word as read: its text after quote removal and what kind of word it can be.
struct ReadWord {
  std::string text;
  bool assignment = false;
  std::vector<std::size_t> pattern_at;
  std::vector<std::size_t> quoted_in_bracket;
  bool braces = false;
  bool parameter = false;
  bool special_parameter = false;
  /// Only unquoted digits: a stream number when a redirection operator follows at once.
  bool digits = false;
  /// Some part of it was quoted or escaped.
  bool quoted = false;
  /// The word had no characters at all (an operator or the end came first).
  bool empty = true;
};

PosixWord posix_word(ReadWord&& word) {
  return {std::move(word.text), word.assignment,        std::move(word.pattern_at),       word.braces,
          word.parameter,       word.special_parameter, std::move(word.quoted_in_bracket)};
}

class Reader {
 public:
  explicit Reader(std::string_view line) : s_(line) {}

  PosixLine read() {
    PosixLine result;
    result.commands.emplace_back();
    while (!failed()) {
      skip_continuations();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (is_blank(c)) {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        end_command(result);
        read_here_documents();
      } else if (c == '#') {
        // A comment runs to the end of the line; quotes inside it mean nothing.
        i_ = std::min(s_.find('\n', i_), s_.size());
      } else if (c == ';' || c == '&' || c == '|') {
        ++i_;
        skip_continuations();
        if (i_ < s_.size() && s_[i_] == c) ++i_;  // && || ;;
        end_command(result);
      } else if (c == '(' || c == ')') {
        fail(kUncheckableSyntax);
      } else if (c == '<' || c == '>') {
        read_redirection(result.commands.back());
      } else {
        ReadWord word = read_word();
        if (failed()) break;
        skip_continuations();
        if (word.digits && i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>')) {
          read_redirection(result.commands.back());  // 2>file: the digits name the stream
        } else {
          result.commands.back().words.push_back(posix_word(std::move(word)));
        }
      }
    }
    if (failed()) {
      result.unreadable = failure_;
      return result;
    }
    end_command(result);
    result.commands.pop_back();
    return result;
  }

 private:
  bool failed() const { return !failure_.empty(); }
  void fail(std::string_view reason) {
    if (!failed()) failure_ = reason;
  }

  /// A backslash before a newline (outside single quotes) is removed with the newline, before
  /// anything else is read: it can join two halves of an operator or of "$(".
  void skip_continuations() {
    while (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == '\n') i_ += 2;
  }

  void end_command(PosixLine& line) {
    PosixCommand& last = line.commands.back();
    if (!last.words.empty() || !last.redirections.empty()) line.commands.emplace_back();
  }

  /// After a "$" outside single quotes: command substitution and the forms the shells read
  /// differently fail the reading; a simple ${NAME} is kept as written.
  void read_dollar(ReadWord& word) {
    ++i_;  // the "$"
    skip_continuations();
    const char next = i_ < s_.size() ? s_[i_] : '\0';
    if (next == '(') return fail(kCommandSubstitution);
    // $'...' is a quoted string to bash and a "$" before a quoted string to dash; $"..." is
    // translated text to bash.
    if (next == '\'' || next == '"') return fail(kUncheckableSyntax);
    word.text.push_back('$');
    if (is_name_start(next)) word.parameter = true;
    if (is_digit(next) || (next != '\0' && std::string_view("@*#?$!-").find(next) != std::string_view::npos)) {
      word.special_parameter = true;
    }
    if (next != '{') return;
    // ${NAME}, ${#NAME} or ${1}: anything more (defaults, patterns) holds words and quotes that
    // the shells read in different ways.
    std::size_t j = i_ + 1;
    if (j < s_.size() && s_[j] == '#') ++j;
    const std::size_t name = j;
    while (j < s_.size() && is_name_char(s_[j])) ++j;
    if (j == name || j >= s_.size() || s_[j] != '}') return fail(kUncheckableSyntax);
    (is_name_start(s_[name]) ? word.parameter : word.special_parameter) = true;
    word.text.append(s_.substr(i_, j + 1 - i_));
    i_ = j + 1;
  }

  void read_single_quoted(ReadWord& word) {
    const std::size_t close = s_.find('\'', i_ + 1);
    if (close == std::string_view::npos) return fail(kUnclosedQuote);
    word.text.append(s_.substr(i_ + 1, close - i_ - 1));
    i_ = close + 1;
  }

  void read_double_quoted(ReadWord& word) {
    ++i_;  // the opening quote
    while (!failed()) {
      skip_continuations();
      if (i_ >= s_.size()) return fail(kUnclosedQuote);
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '`') return fail(kCommandSubstitution);
      if (c == '$') {
        read_dollar(word);
      } else if (c == '\\' && i_ + 1 < s_.size() &&
                 (s_[i_ + 1] == '$' || s_[i_ + 1] == '`' || s_[i_ + 1] == '"' || s_[i_ + 1] == '\\')) {
        word.text.push_back(s_[i_ + 1]);
        i_ += 2;
      } else {
        word.text.push_back(c);
        ++i_;
      }
    }
  }

  ReadWord read_word() {
    ReadWord word;
    // While only name characters have been read, unquoted, the word may still be an assignment.
    bool name_part = true;
    bool unquoted_digits = true;
    // An unquoted "{" seen, and a comma or dot after it: a brace expansion once "}" closes it.
    bool brace_open = false;
    bool brace_list = false;
    // An unquoted "[" seen: quoted characters after it may stand inside a bracket expression.
    bool bracket_seen = false;
    const auto note_quoted = [&](std::size_t from) {
      if (!bracket_seen) return;
      for (std::size_t at = from; at < word.text.size(); ++at) {
        if (std::string_view("][!^-:=.\\").find(word.text[at]) != std::string_view::npos) {
          word.quoted_in_bracket.push_back(at);
        }
      }
    };
    while (!failed()) {
      skip_continuations();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (ends_word(c)) break;
      const std::size_t before = word.text.size();
      const bool plain = c != '\\' && c != '\'' && c != '"' && c != '$' && c != '`';
      if (name_part && plain && c == '=' && before > 0) {
        word.assignment = true;
        name_part = false;
      } else if (name_part && !(plain && (before == 0 ? is_name_start(c) : is_name_char(c)))) {
        name_part = false;
      }
      if (!plain || !is_digit(c)) unquoted_digits = false;
      word.empty = false;
      switch (c) {
        case '\\':
          word.quoted = true;
          ++i_;
          if (i_ < s_.size()) word.text.push_back(s_[i_++]);
          note_quoted(before);
          break;
        case '\'':
          word.quoted = true;
          read_single_quoted(word);
          note_quoted(before);
          break;
        case '"':
          word.quoted = true;
          read_double_quoted(word);
          note_quoted(before);
          break;
        case '$': read_dollar(word); break;
        case '`': fail(kCommandSubstitution); break;
        default:
          if (c == '*' || c == '?' || c == '[') word.pattern_at.push_back(word.text.size());
          if (c == '[') bracket_seen = true;
          if (c == '{') brace_open = true;
          if (brace_open && (c == ',' || c == '.')) brace_list = true;
          if (c == '}' && brace_list) word.braces = true;
          word.text.push_back(c);
          ++i_;
          break;
      }
    }
    word.digits = !word.empty && unquoted_digits;
    return word;
  }

  /// A redirection operator at the current offset and its operand.
  void read_redirection(PosixCommand& command) {
    const char first = s_[i_++];
    std::string op(1, first);
    skip_continuations();
    const char second = i_ < s_.size() ? s_[i_] : '\0';
    if (first == '<' && (second == '<' || second == '&' || second == '>')) {
      op.push_back(second);
      ++i_;
      if (second == '<') {
        skip_continuations();
        if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '<')) op.push_back(s_[i_++]);
      }
    } else if (first == '>' && (second == '>' || second == '&' || second == '|')) {
      op.push_back(second);
      ++i_;
    }
    // The operand is the next word; a comment, an operator or the end leaves it missing.
    while (true) {
      skip_continuations();
      if (i_ >= s_.size() || !is_blank(s_[i_])) break;
      ++i_;
    }
    ReadWord operand;
    if (i_ < s_.size() && s_[i_] != '#') operand = read_word();
    if (failed()) return;
    if (op == "<<" || op == "<<-") {
      if (operand.empty) return fail(kUncheckableSyntax);
      pending_.push_back({operand.text, operand.quoted, op == "<<-"});
    }
    command.redirections.push_back({std::move(op), posix_word(std::move(operand))});
  }

  /// The bodies of the here-documents opened on the line just ended, in order. A body runs to
  /// the line that equals its delimiter, or to the end of the text. A body that is not literal
  /// is expanded, so a line continuation there could rebuild "$(" or join the delimiter line
  /// with the line before it.
  void read_here_documents() {
    for (const HereDocument& document : pending_) {
      while (i_ < s_.size()) {
        std::size_t end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view body_line = s_.substr(i_, end - i_);
        i_ = end < s_.size() ? end + 1 : end;
        if (document.strip_tabs) {
          while (!body_line.empty() && body_line.front() == '\t') body_line.remove_prefix(1);
        }
        if (body_line == document.delimiter) break;
        if (!document.literal && body_line.ends_with('\\')) return fail(kUncheckableSyntax);
      }
    }
    pending_.clear();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<HereDocument> pending_;
  std::string_view failure_;
};

}  // namespace

PosixLine read_posix(std::string_view line) { return Reader(line).read(); }

}  // namespace quorvel::policy::detail
