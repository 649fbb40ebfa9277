#include "tools/process/command_paths.hpp"

#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <system_error>

#include "common/ascii.hpp"
#include "policy/command_posix.hpp"
#include "policy/command_syntax.hpp"

namespace quorvel::tools::process {

namespace fs = std::filesystem;

namespace {

using policy::detail::PosixWord;

bool has_dot_dot(std::string_view word) {
  std::size_t start = 0;
  while (start <= word.size()) {
    std::size_t end = word.find('/', start);
    if (end == std::string_view::npos) end = word.size();
    if (word.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_path_form(std::string_view word) {
  return !word.empty() && (word.front() == '/' || word.front() == '~' || has_dot_dot(word));
}

/// A word as the path rule reads it: its text, where its pattern characters stand, and whether
/// an expansion makes its target unknowable whatever part of it is a path.
struct Candidate {
  std::string_view text;
  std::span<const std::size_t> pattern_at;  // ascending offsets into text
  bool unknowable = false;
};

bool is_pattern_at(std::span<const std::size_t> pattern_at, std::size_t offset) {
  return std::binary_search(pattern_at.begin(), pattern_at.end(), offset);
}

/// Whether the pattern component [begin, end) of `text` can match the name `..`. The shells
/// match a leading dot only with a literal dot, so the component must start with one; the rest
/// must then be able to match the single character '.': stars around at most one '.', '?' or
/// bracket expression (any bracket counts, without reading its set).
bool can_match_dot_dot(std::string_view text, std::span<const std::size_t> pattern_at, std::size_t begin,
                       std::size_t end) {
  if (begin >= end || text[begin] != '.' || is_pattern_at(pattern_at, begin)) return false;
  int singles = 0;
  bool star = false;
  for (std::size_t i = begin + 1; i < end; ++i) {
    const char c = text[i];
    if (is_pattern_at(pattern_at, i) && c == '*') {
      star = true;
      continue;
    }
    if (is_pattern_at(pattern_at, i) && c == '[') {
      // A bracket expression runs to its "]" (a "]" first in the set is a member); without one
      // the "[" is an ordinary character, which is not '.'.
      std::size_t close = i + 1;
      if (close < end && (text[close] == '!' || text[close] == '^')) ++close;
      if (close < end && text[close] == ']') ++close;
      close = text.substr(0, end).find(']', close);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (!(c == '.' || (c == '?' && is_pattern_at(pattern_at, i)))) {
      return false;
    }
    if (++singles > 1) return false;
  }
  return singles == 1 || star;
}

/// The path word a candidate gives, if any. A pattern component matches one name below the
/// folder before it, so unless it can match `..` the pattern stays where its literal text points;
/// it is resolved as written, each pattern component taken as a name.
std::optional<PathWord> assess(const Candidate& word) {
  if (word.text.empty()) return std::nullopt;
  if (word.unknowable) return PathWord{std::string(word.text), true};
  std::size_t begin = 0;
  while (!word.pattern_at.empty() && begin <= word.text.size()) {
    std::size_t end = word.text.find('/', begin);
    if (end == std::string_view::npos) end = word.text.size();
    const auto inside = std::lower_bound(word.pattern_at.begin(), word.pattern_at.end(), begin);
    if (inside != word.pattern_at.end() && *inside < end) {
      // `~*` or `~us?r`: the tilde prefix itself is a pattern, which no home lookup can vouch for.
      if (can_match_dot_dot(word.text, word.pattern_at, begin, end) || (begin == 0 && word.text.front() == '~')) {
        return PathWord{std::string(word.text), true};
      }
    }
    begin = end + 1;
  }
  if (!is_path_form(word.text)) return std::nullopt;
  return PathWord{std::string(word.text), false};
}

/// What follows `offset` in `word`, with its pattern offsets moved along.
Candidate suffix(const Candidate& word, std::size_t offset, std::vector<std::size_t>& shifted) {
  shifted.clear();
  for (const std::size_t at : word.pattern_at) {
    if (at >= offset) shifted.push_back(at - offset);
  }
  return {word.text.substr(offset), shifted, word.unknowable};
}

/// Where a value glued to the options of `word` may begin: `-t/x`, `-C../x`, and bundles such as
/// `-xvf/x` or `-xC..`. `value_mark` is the character after which a value follows the option's
/// name (`=` for both readings, and ':' in PowerShell's `-Path:value`).
std::vector<std::size_t> value_offsets(std::string_view word, std::string_view value_marks) {
  std::vector<std::size_t> offsets;
  const auto add = [&](std::size_t offset) {
    if (offset > 0 && offset < word.size() && std::find(offsets.begin(), offsets.end(), offset) == offsets.end()) {
      offsets.push_back(offset);
    }
  };
  if (const std::size_t mark = word.find_first_of(value_marks); mark != std::string_view::npos) add(mark + 1);
  if (word.size() > 2 && word[0] == '-' && word[1] != '-') {
    add(2);
    if (const std::size_t root = word.find_first_of("/~", 2); root != std::string_view::npos) add(root);
    const std::string_view first = word.substr(0, word.find('/'));
    if (first.size() > 3 && first.ends_with("..")) add(first.size() - 2);
  }
  return offsets;
}

void collect(const Candidate& word, std::string_view value_marks, std::vector<PathWord>& found) {
  // A variable or a brace list may hide a path anywhere in the word: the word itself stands.
  if (word.unknowable) {
    found.push_back({std::string(word.text), true});
    return;
  }
  if (auto path = assess(word)) found.push_back(std::move(*path));
  std::vector<std::size_t> shifted;
  for (const std::size_t offset : value_offsets(word.text, value_marks)) {
    if (auto path = assess(suffix(word, offset, shifted))) found.push_back(std::move(*path));
  }
}

Candidate posix_candidate(const PosixWord& word) {
  // A special parameter is empty or short in `sh -c`; next to a path (`$1/etc`, `.$1.`) it can
  // still make one.
  const bool special_near_path = word.special_parameter && word.text.find_first_of("/.~") != std::string::npos;
  return {word.text, word.pattern_at, word.parameter || word.braces || special_near_path};
}

/// The words of a line as a POSIX shell passes them on, plus the operands of input redirections.
std::optional<std::vector<PathWord>> posix_path_words(std::string_view line) {
  policy::detail::PosixLine posix = policy::detail::read_posix(line);
  if (posix.unreadable) return std::nullopt;
  std::vector<PathWord> found;
  for (const policy::detail::PosixCommand& command : posix.commands) {
    for (const PosixWord& word : command.words) collect(posix_candidate(word), "=", found);
    for (const policy::detail::PosixRedirection& redirection : command.redirections) {
      if (redirection.op == "<" || redirection.op == "<>") collect(posix_candidate(redirection.operand), "=", found);
    }
  }
  return found;
}

/// PowerShell's constant and pipeline variables, which name no path.
bool harmless_powershell_variable(std::string_view name) {
  const std::string lower = common::ascii_lower(name);
  return lower == "null" || lower == "true" || lower == "false" || lower == "_" || lower == "psitem";
}

/// Whether a PowerShell or cmd token expands a variable that may name a path: `$name`,
/// `${name}`, `%name%`.
bool plain_token_expands(std::string_view token) {
  for (std::size_t i = 0; i + 1 < token.size(); ++i) {
    if (token[i] == '%' && token.find('%', i + 1) != std::string_view::npos) return true;
    if (token[i] != '$') continue;
    const char next = token[i + 1];
    if (next == '{') return true;
    if (!std::isalnum(static_cast<unsigned char>(next)) && next != '_') continue;
    std::size_t end = i + 1;
    while (end < token.size() && (std::isalnum(static_cast<unsigned char>(token[end])) || token[end] == '_')) ++end;
    if (!harmless_powershell_variable(token.substr(i + 1, end - i - 1))) return true;
  }
  return false;
}

/// The tokens of a line as PowerShell and cmd read it, with '\' as a folder separator. Quotes
/// are removed without telling which pattern characters they held: every one counts.
std::vector<PathWord> plain_path_words(std::string_view line) {
  std::vector<PathWord> found;
  std::vector<std::size_t> pattern_at;
  for (const std::string_view segment : policy::detail::split_segments(line, policy::detail::Reading::Plain)) {
    for (std::string& token : policy::detail::split_tokens(segment, policy::detail::Reading::Plain)) {
      std::replace(token.begin(), token.end(), '\\', '/');
      pattern_at.clear();
      for (std::size_t i = token.find_first_of("*?["); i != std::string::npos; i = token.find_first_of("*?[", i + 1)) {
        pattern_at.push_back(i);
      }
      collect({token, pattern_at, plain_token_expands(token)}, "=:", found);
    }
  }
  return found;
}

std::optional<fs::path> home_of(std::string_view user) {
  std::string name(user);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    auto p = path.begin();
    bool inside = true;
    for (auto r = root.begin(); r != root.end(); ++r) {
      if (r->empty()) continue;  // the empty last element of a root written with a trailing '/'
      if (p == path.end() || *p != *r) {
        inside = false;
        break;
      }
      ++p;
    }
    if (inside) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<PathWord>> path_words(std::string_view command, policy::CommandShell shell) {
  if (shell == policy::CommandShell::PowerShellOrCmd) return plain_path_words(command);
  return posix_path_words(command);
}

bool path_word_outside(const std::string& word, const fs::path& cwd, const std::vector<fs::path>& roots,
                       const std::optional<fs::path>& home) {
  fs::path target;
  if (word.front() == '~') {
    const std::size_t slash = word.find('/');
    const std::string_view user =
        std::string_view(word).substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const auto base = user.empty() ? home : home_of(user);
    if (!base) return true;
    target = *base;
    if (slash != std::string::npos) target /= word.substr(slash + 1);
  } else if (word.front() == '/') {
    target = word;
  } else {
    target = cwd / word;
  }
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(target, error);
  if (error) resolved = target.lexically_normal();
  return !inside_any(resolved, roots);
}

bool names_path_outside(std::string_view command, policy::CommandShell shell, const fs::path& cwd,
                        const std::vector<fs::path>& roots, const std::optional<fs::path>& home) {
  const auto words = path_words(command, shell);
  if (!words) return true;
  for (const PathWord& word : *words) {
    if (word.unknowable || path_word_outside(word.path, cwd, roots, home)) return true;
  }
  return false;
}

}  // namespace quorvel::tools::process
