#include "policy/command_syntax.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "common/utf.hpp"

namespace quorvel::policy::detail {
namespace {

/// What one byte of a line is, once quoting has been read.
enum class Role : std::uint8_t {
  /// Outside quotes: may be an operator (; & | >) or part of a word.
  Bare,
  /// Outside quotes, part of a white-space character.
  Space,
  /// A quote character that opens or closes a quoted stretch.
  Mark,
  /// Inside quotes, or escaped by a backslash (the backslash included).
  Quoted,
};

bool unquoted(Role role) { return role == Role::Bare || role == Role::Space; }

/// The role of every byte of the text. Outside quotes a single or double quote opens a quoted
/// stretch that only the same character closes; inside it nothing else is special. In the Posix
/// reading a backslash outside quotes escapes the next byte, and inside double quotes it escapes
/// a double quote or a backslash.
std::vector<Role> read_roles(std::string_view text, Reading reading, bool* unclosed = nullptr) {
  std::vector<Role> roles(text.size(), Role::Bare);
  const bool escapes = reading == Reading::Posix;
  char open = 0;  // the quote character of the current stretch; 0 outside quotes
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool has_next = i + 1 < text.size();
    if (open == 0 && (c == '"' || c == '\'')) {
      roles[i++] = Role::Mark;
      open = c;
    } else if (open == 0 && escapes && c == '\\') {
      roles[i++] = Role::Quoted;
      if (has_next) roles[i++] = Role::Quoted;
    } else if (open == 0) {
      const std::size_t space = white_space_length(text, i, reading);
      if (space == 0) {
        ++i;
      } else {
        std::fill_n(roles.begin() + static_cast<std::ptrdiff_t>(i), space, Role::Space);
        i += space;
      }
    } else if (c == open) {
      roles[i++] = Role::Mark;
      open = 0;
    } else if (escapes && open == '"' && c == '\\' && has_next && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      roles[i++] = Role::Quoted;
      roles[i++] = Role::Quoted;
    } else {
      roles[i++] = Role::Quoted;
    }
  }
  if (unclosed != nullptr) *unclosed = open != 0;
  return roles;
}

/// The word after a redirection operator starting at `offset`: white space is skipped, then the
/// word runs up to white space, "&", ";", "|" or the end. Returns the word and the offset after it.
std::pair<std::string_view, std::size_t> redirection_word(std::string_view line, const std::vector<Role>& roles,
                                                          std::size_t offset) {
  while (offset < line.size() && roles[offset] == Role::Space) ++offset;
  std::size_t end = offset;
  while (end < line.size() && roles[end] != Role::Space && line[end] != '&' && line[end] != ';' && line[end] != '|') {
    ++end;
  }
  return {line.substr(offset, end - offset), end};
}

}  // namespace

bool is_null_device(std::string_view word) {
  if (word.size() > 9) return false;
  const std::string lower = ascii_lower(word);
  return lower == "nul" || lower == "$null" || lower == "/dev/null";
}

bool is_stream_word(std::string_view word) {
  if (word == "-") return true;
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t white_space_length(std::string_view text, std::size_t offset, Reading reading) {
  const char c = text[offset];
  if (reading == Reading::Posix) return c == ' ' || c == '\t' || c == '\n' ? 1 : 0;
  // ASCII first: the White_Space characters below 0x80 are the space and tab to carriage return.
  if (static_cast<unsigned char>(c) < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  const common::Utf8Step step = common::decode_utf8_step(text, offset);
  return step.valid && common::is_white_space(step.scalar) ? step.length : 0;
}

std::optional<std::string_view> powershell_hazard(std::string_view line) {
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const auto next_is = [&](char wanted) { return i + 1 < line.size() && line[i + 1] == wanted; };
    // U+2018 to U+201F: PowerShell ends and starts strings at the typographic quotes as well, so
    // they can end a string that every other reading sees as open.
    if (c == '\xE2' && next_is('\x80') && i + 2 < line.size() && static_cast<unsigned char>(line[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(line[i + 2]) <= 0x9F) {
      return "uses typographic quotes, which PowerShell reads as quotes";
    }
    // A drive path (env:, Env:\PATH) lists variables even when quoted; $env:NAME and ${env:NAME}
    // read one.
    if ((c == 'e' || c == 'E') &&
        (i == 0 ||
         !(std::isalnum(static_cast<unsigned char>(line[i - 1])) || line[i - 1] == '_' || line[i - 1] == '-')) &&
        ascii_lower(line.substr(i, 4)) == "env:") {
      return "can reveal secrets in environment variables";
    }
    if (in_single) {
      in_single = c != '\'';
    } else if (c == '\'' && !in_double) {
      in_single = true;
    } else if (c == '"') {
      in_double = !in_double;
    } else if ((c == '@' && next_is('(')) || (c == '(' && !in_double)) {
      // A parenthesised pipeline and @(...) run commands in argument mode.
      return kCommandSubstitution;
    }
  }
  return std::nullopt;
}

namespace {

bool redirects_to_file(std::string_view line, const std::vector<Role>& roles) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '>' || !unquoted(roles[i])) {
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    if (next < line.size() && line[next] == '>') ++next;  // append form
    const bool duplicates = next < line.size() && line[next] == '&';
    if (duplicates) ++next;
    const auto [word, end] = redirection_word(line, roles, next);
    if (duplicates ? !is_stream_word(word) : !is_null_device(word)) return true;
    i = end;
  }
  return false;
}

std::vector<std::string_view> split_segments(std::string_view line, const std::vector<Role>& roles) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Whether the current segment holds only white space so far. Kept as the scan goes, so that a
  // long blank stretch is not looked at again at every "&" after it.
  bool blank = true;
  // Ends the current segment at `end`; the next one starts at `next`.
  const auto cut = [&](std::size_t end, std::size_t next) {
    if (!blank) segments.push_back(line.substr(start, end - start));
    start = next;
    blank = true;
  };
  const auto doubled = [&](std::size_t i) {
    return i + 1 < line.size() && line[i + 1] == line[i] && unquoted(roles[i + 1]);
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!unquoted(roles[i])) {
      blank = false;
      continue;
    }
    switch (line[i]) {
      case '\n':
      case '\r':
      case ';': cut(i, i + 1); break;
      case '|':
        if (doubled(i)) {
          cut(i, i + 2);
          ++i;
        } else {
          cut(i, i + 1);
        }
        break;
      case '&':
        if (doubled(i)) {
          cut(i, i + 2);
          ++i;
        } else if (blank) {
          start = i + 1;  // the call operator: the program follows
        } else if (line[i - 1] != '>') {
          cut(i, i + 1);
        }
        break;
      default:
        if (roles[i] != Role::Space) blank = false;
        break;
    }
  }
  cut(line.size(), line.size());
  return segments;
}

}  // namespace

bool redirects_to_file(std::string_view line, Reading reading) {
  return redirects_to_file(line, read_roles(line, reading));
}

std::vector<std::string_view> split_segments(std::string_view line, Reading reading) {
  return split_segments(line, read_roles(line, reading));
}

LineScan scan_line(std::string_view line, Reading reading) {
  LineScan scan;
  const std::vector<Role> roles = read_roles(line, reading, &scan.unclosed_quote);
  scan.redirects_to_file = redirects_to_file(line, roles);
  if (!scan.redirects_to_file) scan.segments = split_segments(line, roles);
  return scan;
}

std::vector<std::string> split_tokens(std::string_view segment, Reading reading) {
  const std::vector<Role> roles = read_roles(segment, reading);
  std::vector<std::string> tokens;
  std::string token;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    switch (roles[i]) {
      case Role::Space:
        if (!token.empty()) tokens.push_back(std::move(token));
        token.clear();
        break;
      case Role::Mark: break;
      case Role::Bare:
      case Role::Quoted: token.push_back(segment[i]); break;
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

std::string remove_escapes(std::string_view token) {
  std::string plain;
  plain.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '\\' && i + 1 < token.size()) ++i;
    plain.push_back(token[i]);
  }
  return plain;
}

}  // namespace quorvel::policy::detail
