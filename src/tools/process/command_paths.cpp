#include "tools/process/command_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <system_error>

#include "common/ascii.hpp"
#include "policy/command_posix.hpp"
#include "policy/command_segment.hpp"
#include "policy/command_syntax.hpp"

namespace quorvel::tools::process {

namespace fs = std::filesystem;

namespace {

using policy::detail::PosixWord;

/// A word as the path rule reads it: its text, where its pattern characters stand, and whether
/// an expansion makes its target unknowable whatever part of it is a path.
struct Candidate {
  std::string_view text;
  std::span<const std::size_t> pattern_at;              // ascending offsets into text
  std::span<const std::size_t> quoted_in_bracket = {};  // ascending offsets into text
  bool unknowable = false;
};

bool is_at(std::span<const std::size_t> offsets, std::size_t offset) {
  return std::binary_search(offsets.begin(), offsets.end(), offset);
}

bool any_in(std::span<const std::size_t> offsets, std::size_t begin, std::size_t end) {
  const auto first = std::lower_bound(offsets.begin(), offsets.end(), begin);
  return first != offsets.end() && *first < end;
}

bool is_alnum(unsigned char c) { return c < 0x80 && std::isalnum(c); }

/// The character classes that cannot hold '.'; the ones that can (punct, graph, print) and names
/// not listed here say nothing more.
bool class_without_dot(std::string_view name) {
  constexpr std::string_view kWithout[] = {"alpha", "digit", "alnum", "upper", "lower",
                                           "space", "blank", "cntrl", "xdigit"};
  return std::find(std::begin(kWithout), std::end(kWithout), name) != std::end(kWithout);
}

/// Whether a set holds '.': surely, surely not, or only the locale could tell (a collating
/// element or an equivalence class other than a letter or a digit, a range between other
/// characters).
enum class Dot : std::uint8_t { No, Maybe, Yes };

/// A bracket expression read as POSIX reads it: where its closing ']' stands and whether it can
/// match '.'.
struct Bracket {
  std::size_t close;
  bool matches_dot;
};

/// Reads the bracket expression opening at `open`, inside [open, end): an optional '!' or '^',
/// a leading ']' as a member, classes `[:name:]`, equivalence classes `[=c=]`, collating
/// elements `[.c.]`, ranges. Nothing when it cannot be read: no closing ']', an unknown class, a
/// quoted character that means something inside a bracket (the shells take it literally).
std::optional<Bracket> read_bracket(const Candidate& word, std::size_t open, std::size_t end) {
  const std::string_view text = word.text;
  if (any_in(word.quoted_in_bracket, open + 1, end)) return std::nullopt;
  std::size_t i = open + 1;
  bool negated = false;
  if (i < end && (text[i] == '!' || text[i] == '^')) {
    negated = true;
    ++i;
  }
  Dot dot = Dot::No;
  // One element at i: the character it stands for when it is a single plain character (a range
  // end), else nothing; what it says about '.'; i moves past it. False when it cannot be read.
  const auto element = [&](std::optional<unsigned char>& single, Dot& holds) {
    const char c = text[i];
    if (c == '[' && i + 1 < end && (text[i + 1] == ':' || text[i + 1] == '=' || text[i + 1] == '.')) {
      const char kind = text[i + 1];
      std::size_t close = i + 2;
      while (close + 1 < end && !(text[close] == kind && text[close + 1] == ']')) ++close;
      if (close + 1 >= end) return false;
      const std::string_view name = text.substr(i + 2, close - i - 2);
      i = close + 2;
      single.reset();
      if (kind == ':') {
        if (name == "punct" || name == "graph" || name == "print") {
          holds = Dot::Yes;
        } else if (class_without_dot(name)) {
          holds = Dot::No;
        } else {
          return false;
        }
      } else if (name == ".") {
        holds = Dot::Yes;
      } else if (name.size() == 1 && is_alnum(static_cast<unsigned char>(name[0]))) {
        holds = Dot::No;
        single = static_cast<unsigned char>(name[0]);
      } else {
        holds = Dot::Maybe;
      }
      return true;
    }
    single = static_cast<unsigned char>(c);
    holds = c == '.' ? Dot::Yes : Dot::No;
    ++i;
    return true;
  };
  for (bool first = true; i < end; first = false) {
    if (text[i] == ']' && !first) {
      // With a '.' maybe in the set, a negated set may match it too.
      return Bracket{i, negated ? dot != Dot::Yes : dot != Dot::No};
    }
    std::optional<unsigned char> low;
    Dot holds = Dot::No;
    if (!element(low, holds)) return std::nullopt;
    if (i + 1 < end && text[i] == '-' && text[i + 1] != ']') {
      ++i;
      std::optional<unsigned char> high;
      Dot high_holds = Dot::No;
      if (!element(high, high_holds)) return std::nullopt;
      if (!low || !high) {
        holds = Dot::Maybe;
      } else if (*low <= '.' && '.' <= *high) {
        holds = Dot::Yes;
      } else {
        // Byte order leaves '.' out; a locale's collation may not, unless both ends are letters
        // or digits of one kind.
        const auto kind = [](unsigned char c) { return std::isdigit(c) ? 0 : std::isupper(c) ? 1 : 2; };
        holds = is_alnum(*low) && is_alnum(*high) && kind(*low) == kind(*high) ? Dot::No : Dot::Maybe;
      }
    }
    dot = std::max(dot, holds);
  }
  return std::nullopt;
}

/// Whether the pattern component [begin, end) of the word can match the name `..`. The shells
/// match a leading dot only with a literal dot, so the component must start with one; the rest
/// must then be able to match the single character '.': stars around at most one '.', '?' or
/// bracket expression that can match '.'. A bracket that cannot be read counts as one that can.
bool can_match_dot_dot(const Candidate& word, std::size_t begin, std::size_t end) {
  const std::string_view text = word.text;
  if (begin >= end || text[begin] != '.' || is_at(word.pattern_at, begin)) return false;
  int singles = 0;
  bool star = false;
  for (std::size_t i = begin + 1; i < end; ++i) {
    const char c = text[i];
    const bool pattern = is_at(word.pattern_at, i);
    if (pattern && c == '*') {
      star = true;
      continue;
    }
    if (pattern && c == '[') {
      const std::optional<Bracket> bracket = read_bracket(word, i, end);
      if (!bracket) return true;
      if (!bracket->matches_dot) return false;
      i = bracket->close;
    } else if (!(c == '.' || (c == '?' && pattern))) {
      return false;
    }
    if (++singles > 1) return false;
  }
  return singles == 1 || star;
}

/// The path word a candidate gives, if any.
std::optional<PathWord> assess(const Candidate& word) {
  if (word.text.empty()) return std::nullopt;
  if (word.unknowable) return PathWord{std::string(word.text), true, {}};
  std::size_t begin = 0;
  while (!word.pattern_at.empty() && begin <= word.text.size()) {
    std::size_t end = word.text.find('/', begin);
    if (end == std::string_view::npos) end = word.text.size();
    if (any_in(word.pattern_at, begin, end)) {
      // `~*` or `~us?r`: the tilde prefix itself is a pattern, which no home lookup can vouch for.
      if (can_match_dot_dot(word, begin, end) || (begin == 0 && word.text.front() == '~')) {
        return PathWord{std::string(word.text), true, {}};
      }
    }
    begin = end + 1;
  }
  return PathWord{std::string(word.text), false, {word.pattern_at.begin(), word.pattern_at.end()}};
}

/// What follows `offset` in `word`, with its offsets moved along.
Candidate suffix(const Candidate& word, std::size_t offset, std::vector<std::size_t>& shifted,
                 std::vector<std::size_t>& shifted_quoted) {
  const auto shift = [offset](std::span<const std::size_t> from, std::vector<std::size_t>& to) {
    to.clear();
    for (const std::size_t at : from) {
      if (at >= offset) to.push_back(at - offset);
    }
  };
  shift(word.pattern_at, shifted);
  shift(word.quoted_in_bracket, shifted_quoted);
  return {word.text.substr(offset), shifted, shifted_quoted, word.unknowable};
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
    found.push_back({std::string(word.text), true, {}});
    return;
  }
  if (auto path = assess(word)) found.push_back(std::move(*path));
  std::vector<std::size_t> shifted;
  std::vector<std::size_t> shifted_quoted;
  for (const std::size_t offset : value_offsets(word.text, value_marks)) {
    if (auto path = assess(suffix(word, offset, shifted, shifted_quoted))) found.push_back(std::move(*path));
  }
}

Candidate posix_candidate(const PosixWord& word) {
  // A special parameter is empty or short in `sh -c`; next to a path (`$1/etc`, `.$1.`) it can
  // still make one.
  const bool special_near_path = word.special_parameter && word.text.find_first_of("/.~") != std::string::npos;
  return {word.text, word.pattern_at, word.quoted_in_bracket, word.parameter || word.braces || special_near_path};
}

/// The words of a line as a POSIX shell passes them on, plus the operands of input redirections.
/// A command that takes the names of its files from input names paths no word shows.
std::optional<std::vector<PathWord>> posix_path_words(std::string_view line) {
  policy::detail::PosixLine posix = policy::detail::read_posix(line);
  if (posix.unreadable) return std::nullopt;
  std::vector<PathWord> found;
  std::vector<std::string> arguments;
  for (const policy::detail::PosixCommand& command : posix.commands) {
    const auto program = std::find_if_not(command.words.begin(), command.words.end(),
                                          [](const PosixWord& word) { return word.assignment; });
    if (program != command.words.end()) {
      arguments.clear();
      for (auto word = program + 1; word != command.words.end(); ++word) arguments.push_back(word->text);
      if (policy::detail::takes_names_from_input(policy::detail::program_name(program->text), arguments)) {
        found.push_back({program->text, true, {}});
      }
    }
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
    std::vector<std::string> tokens = policy::detail::split_tokens(segment, policy::detail::Reading::Plain);
    const auto program = std::find_if_not(tokens.begin(), tokens.end(), policy::detail::is_assignment);
    if (program != tokens.end() &&
        policy::detail::takes_names_from_input(policy::detail::program_name(*program),
                                               std::span<const std::string>(program + 1, tokens.end()))) {
      found.push_back({*program, true, {}});
    }
    for (std::string& token : tokens) {
      std::replace(token.begin(), token.end(), '\\', '/');
      // A provider path (`FileSystem::/x`, `Registry::...`) reaches past the path rules.
      if (token.find("::") != std::string::npos) {
        found.push_back({token, true, {}});
        continue;
      }
      // Each element of a comma list (`x,/etc/passwd`, `'a','b'`) is a path of its own.
      for (std::size_t begin = 0; begin <= token.size();) {
        std::size_t end = token.find(',', begin);
        if (end == std::string::npos) end = token.size();
        const std::string_view element = std::string_view(token).substr(begin, end - begin);
        pattern_at.clear();
        for (std::size_t i = element.find_first_of("*?["); i != std::string_view::npos;
             i = element.find_first_of("*?[", i + 1)) {
          pattern_at.push_back(i);
        }
        collect({element, pattern_at, {}, plain_token_expands(element)}, "=:", found);
        begin = end + 1;
      }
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

namespace {

/// Follows `relative` from the canonical folder `base` as the kernel does, one component at a
/// time: links are followed wherever they stand (a dangling one to where it points) and `..`
/// goes to the parent of what is reached. From the first name that does not exist on, the rest
/// is taken as written, and `exists` (when given) says so. Nothing when it cannot be told: a
/// link loop, a folder that cannot be searched, a link that cannot be read.
std::optional<fs::path> resolve_below(fs::path base, std::string_view relative, bool* exists = nullptr) {
  constexpr int kMaxLinks = 40;      // the kernel's own limit (ELOOP)
  std::vector<std::string> pending;  // components still to walk, the next one last
  const auto push_components = [&pending](std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t begin = 0; begin <= text.size();) {
      std::size_t end = text.find('/', begin);
      if (end == std::string_view::npos) end = text.size();
      if (end > begin) parts.emplace_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  if (relative.starts_with('/')) base = "/";
  push_components(relative);
  int links = 0;
  if (exists != nullptr) *exists = true;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      base = base.parent_path();
      continue;
    }
    fs::path next = base / name;
    struct stat status {};
    if (::lstat(next.c_str(), &status) != 0) {
      // A name that is missing, below a file, or too long to exist: the command cannot reach it,
      // and the rest is taken as written (in one step: a long word must not cost its square).
      if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) return std::nullopt;
      if (exists != nullptr) *exists = false;
      std::string rest;
      for (auto part = pending.rbegin(); part != pending.rend(); ++part) (rest += '/') += *part;
      next += rest;
      return next.lexically_normal();
    }
    if (!S_ISLNK(status.st_mode)) {
      base = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    char target[PATH_MAX];
    const ssize_t length = ::readlink(next.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
    const std::string_view link(target, static_cast<std::size_t>(length));
    if (link.starts_with('/')) base = "/";
    push_components(link);
  }
  return base;
}

/// Budget of directory entries one word's patterns may look at before it counts as outside.
constexpr int kPatternEntries = 10000;

/// Whether a name a pattern component matches could lead outside every root: the components
/// `parts` are matched one after another, the first in `folder` (canonical). A literal component is followed like any
/// path; a pattern component is matched against the folder's entries, and each match that is a
/// link, or a folder the next components reach into, is resolved and followed. The pattern is
/// matched by fnmatch without its escapes, which matches at least what the shells match.
bool pattern_leads_outside(const fs::path& folder, std::span<const std::string_view> parts,
                           std::span<const char> patterns, const std::vector<fs::path>& roots, int& budget) {
  if (parts.empty()) return false;
  const std::string_view part = parts.front();
  const auto follow = [&](std::string_view name) {
    if (--budget < 0) return true;
    bool exists = true;
    const std::optional<fs::path> next = resolve_below(folder, name, &exists);
    if (!next || !inside_any(*next, roots)) return true;
    // Below a name that does not exist nothing matches (the word as written was checked).
    if (!exists) return false;
    return pattern_leads_outside(*next, parts.subspan(1), patterns.subspan(1), roots, budget);
  };
  if (patterns.front() == 0) return follow(part);

  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return errno != ENOENT && errno != ENOTDIR;  // nothing there to match
  DIR* entries = ::fdopendir(descriptor);
  if (entries == nullptr) {
    ::close(descriptor);
    return true;
  }
  const std::string pattern(part);
  // fnmatch backtracks over each star: with more than one, or a bracket it may read otherwise
  // than the shell, every name counts as a match.
  const bool every_name = pattern.find('[') != std::string::npos || std::count(pattern.begin(), pattern.end(), '*') > 1;
  bool outside = false;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(entries);
    if (entry == nullptr) {
      outside = errno != 0;  // the folder could not be read to its end
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (--budget < 0) {
      outside = true;
      break;
    }
    if (!every_name && ::fnmatch(pattern.c_str(), entry->d_name, FNM_NOESCAPE | FNM_PERIOD) == FNM_NOMATCH) continue;
    const bool link = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
    const bool deeper = parts.size() > 1 && entry->d_type == DT_DIR;
    if ((link || deeper) && follow(name)) {
      outside = true;
      break;
    }
  }
  ::closedir(entries);
  return outside;
}

}  // namespace

bool path_word_outside(const PathWord& word, const fs::path& cwd, const std::vector<fs::path>& roots,
                       const std::optional<fs::path>& home) {
  if (word.unknowable || word.path.empty()) return true;
  std::string_view text = word.path;
  std::size_t offset = 0;  // where `text` starts in the word, for its pattern offsets
  fs::path base;
  if (text.front() == '~') {
    const std::size_t slash = text.find('/');
    const std::string_view user = text.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    const auto named = user.empty() ? home : home_of(user);
    if (!named) return true;
    const std::optional<fs::path> resolved = resolve_below("/", named->native());
    if (!resolved) return true;
    base = *resolved;
    offset = slash == std::string_view::npos ? text.size() : slash + 1;
  } else if (text.front() == '/') {
    base = "/";
  } else {
    base = cwd;
  }
  text = std::string_view(word.path).substr(offset);

  // The literal leading components are resolved at once; from the first pattern component on,
  // the folders' entries decide.
  std::size_t literal_end = text.size();
  if (!word.pattern_at.empty()) {
    const std::size_t first = word.pattern_at.front() - std::min(word.pattern_at.front(), offset);
    const std::size_t slash = text.rfind('/', first);
    literal_end = slash == std::string_view::npos ? 0 : slash;
  }
  const std::optional<fs::path> leading = resolve_below(std::move(base), text.substr(0, literal_end));
  if (!leading || !inside_any(*leading, roots)) return true;
  if (literal_end == text.size()) return false;
  // Taken as written, pattern components as names: `src/*/../../x` climbs out whatever `*` matches.
  const std::size_t rest = literal_end == 0 ? 0 : literal_end + 1;
  const std::optional<fs::path> written = resolve_below(*leading, text.substr(rest));
  if (!written || !inside_any(*written, roots)) return true;

  std::vector<std::string_view> parts;
  std::vector<char> patterns;  // whether each part holds a pattern character
  for (std::size_t begin = rest; begin <= text.size();) {
    std::size_t end = text.find('/', begin);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(begin, end - begin));
    patterns.push_back(any_in(word.pattern_at, offset + begin, offset + end));
    begin = end + 1;
  }
  int budget = kPatternEntries;
  return pattern_leads_outside(*leading, parts, patterns, roots, budget);
}

bool names_path_outside(std::string_view command, policy::CommandShell shell, const fs::path& cwd,
                        const std::vector<fs::path>& roots, const std::optional<fs::path>& home) {
  const auto words = path_words(command, shell);
  if (!words) return true;
  // The working folder as the kernel sees it, once for every word.
  const std::optional<fs::path> folder = resolve_below("/", cwd.native());
  if (!folder) return true;
  for (const PathWord& word : *words) {
    if (path_word_outside(word, *folder, roots, home)) return true;
  }
  return false;
}

}  // namespace quorvel::tools::process
