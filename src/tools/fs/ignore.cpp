/*
 * Turns ignore-file text and override globs into ordered rule lists, and answers for a path by
 * scanning those rules from last to first. parse splits text into lines and hands each one to
 * add_line. add_line turns a leading `!`, a trailing `/` and an anchoring `/` into flags, then
 * compiles the rest as a Glob. OverrideSet reuses the same rules with the meaning turned round and
 * relies on the count of non-negated rules. read_bounded caps how much of any file is read, and
 * global_excludes_path finds the user's excludes file from the environment and the git config
 * files.
 */
#include "tools/fs/ignore.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace quorvel::tools::fs {
namespace {

constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// Removes unescaped trailing spaces (tabs stay), as git does with each line of an ignore file.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = line.size();
  std::size_t first_trailing_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (first_trailing_space == std::string_view::npos) first_trailing_space = i;
    } else if (line[i] == '\\') {
      ++i;  // the escaped character is kept, whatever it is
      // A backslash with nothing after it returns the line unchanged, so the glob compiler sees
      // that trailing backslash.
      if (i >= line.size()) return line;
      first_trailing_space = std::string_view::npos;
    } else {
      first_trailing_space = std::string_view::npos;
    }
  }
  if (first_trailing_space != std::string_view::npos) keep = first_trailing_space;
  return line.substr(0, keep);
}

// Reads a regular file of at most `limit` bytes; a larger file is cut after its last LF within
// the limit. Nothing when the file is missing, not regular or unreadable.
std::optional<std::string> read_bounded(int dir_fd, const char* path, bool no_follow, std::size_t limit) {
  // O_NONBLOCK and O_NOCTTY stop a FIFO or terminal from blocking the open or becoming the
  // controlling terminal before fstat rejects anything that is not a regular file.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0);
  const int fd = ::openat(dir_fd, path, flags);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  // Asking for one byte past the smaller of size and limit lets a file longer than the limit be
  // told apart from one exactly at it: only then does reading fill limit+1 bytes.
  text.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  std::size_t used = 0;
  bool failed = false;
  while (used < text.size()) {
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  text.resize(used);
  if (text.size() > limit) {
    // Example: with limit 10 and text `abc\ndefghijkl`, the search starts at index 9, finds the LF
    // at 3 and keeps `abc\n`. With no LF in the first limit bytes, nothing is kept.
    const std::size_t last_lf = text.rfind('\n', limit - 1);
    text.resize(last_lf == std::string::npos ? 0 : last_lf + 1);
  }
  return text;
}

std::string home_folder() {
  // A set, non-empty HOME wins; otherwise the password entry of the real user id is used. An empty
  // result means neither gave a folder, and callers treat empty as unknown.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A record that does not fit this fixed buffer makes getpwuid_r fail, and the function then
  // returns empty.
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The LF is consumed with its line; a last line without an LF takes the rest of the text.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.empty() || line.front() == '#') continue;
    // Lines that are blank only after CR removal or trimming still reach add_line, which adds no
    // rule for an empty pattern. Lenient mode keeps a faulty pattern as a never-matching glob, so
    // the result is ignored.
    if (line.ends_with('\r')) line.remove_suffix(1);
    (void)rules.add_line(line);
  }
  return rules;
}

Expected<void, std::string> IgnoreRules::add_line(std::string_view line, bool strict) {
  line = trim_trailing_spaces(line);
  Rule rule;
  // The order matters: trimming comes first, so `!build/ ` becomes negated, folder-only, name-only
  // `build`.
  if (line.starts_with('!')) {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/')) {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  // This is checked after the trailing `/` is removed, so `build/` still matches by name at any
  // depth. A leading `/` counts as a slash, so `/a/b` is anchored and compiled as `a/b`.
  rule.name_only = line.find('/') == std::string_view::npos;
  if (!rule.name_only && line.starts_with('/')) line.remove_prefix(1);
  // A pattern of just `!`, `/` or `!/` ends up empty here and adds nothing, not even to the
  // selecting count.
  if (line.empty()) return {};  // matches no path
  if (strict) {
    auto glob = Glob::compile(line);
    if (!glob) return unexpected(std::move(glob.error()));
    rule.glob = std::move(*glob);
  } else {
    rule.glob = Glob::compile_lenient(line);
  }
  // Only stored rules are counted, so OverrideSet::decide can tell whether any positive glob
  // exists.
  if (!rule.negated) ++selecting_;
  rules_.push_back(std::move(rule));
  return {};
}

IgnoreMatch IgnoreRules::match(std::string_view rel, std::string_view name, bool is_dir) const {
  // Walking backwards makes the first hit the decision, which gives last-match-wins. A folder-only
  // rule is skipped for files but still tested for folders.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->name_only ? name : rel)) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

Expected<OverrideSet, OverrideSet::Fault> OverrideSet::build(const std::vector<std::string>& globs) {
  OverrideSet set;
  for (const std::string& glob : globs) {
    // In strict mode, the first faulty glob stops the build and is returned with its description.
    auto added = set.rules_.add_line(glob, /*strict=*/true);
    if (!added) return unexpected(Fault{glob, std::move(added.error())});
  }
  return set;
}

OverrideSet::Decision OverrideSet::decide(std::string_view rel, std::string_view name, bool is_dir) const {
  // The globs read as ignore rules with the meaning turned round: a plain glob selects.
  switch (rules_.match(rel, name, is_dir)) {
    case IgnoreMatch::Ignore: return Decision::Select;
    case IgnoreMatch::Whitelist: return Decision::Exclude;
    case IgnoreMatch::None: break;
  }
  // Example with the single glob `*.rs`: `a.rs` is Select, `main.c` is Exclude, and folder `src`
  // is None, so the walk still descends into it.
  if (rules_.selecting() > 0 && !is_dir) return Decision::Exclude;
  return Decision::None;
}

std::optional<IgnoreRules> read_ignore_file(int dir_fd, const char* path, bool no_follow) {
  auto text = read_bounded(dir_fd, path, no_follow, kMaxIgnoreFileBytes);
  if (!text) return std::nullopt;
  return IgnoreRules::parse(*text);
}

std::optional<std::string> parse_excludes_file_setting(std::string_view config) {
  std::optional<std::string> found;
  bool in_core = false;
  std::size_t i = 0;
  // The lambdas share and advance i. skip_line stops at the LF rather than past it, so the next
  // pass consumes it in the `c == '\n'` branch.
  const auto at_end = [&] { return i >= config.size(); };
  const auto skip_blanks = [&] {
    while (!at_end() && (config[i] == ' ' || config[i] == '\t' || config[i] == '\r')) ++i;
  };
  const auto skip_line = [&] {
    while (!at_end() && config[i] != '\n') ++i;
  };
  while (!at_end()) {
    skip_blanks();
    if (at_end()) break;
    const char c = config[i];
    if (c == '\n') {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      skip_line();
      continue;
    }
    if (c == '[') {
      // [section], [section "subsection"] or the old [section.subsection]; only a plain [core]
      // holds core.excludesFile.
      const std::size_t close = config.find_first_of("]\n", i);
      if (close == std::string_view::npos || config[close] != ']') {
        skip_line();
        continue;
      }
      std::string_view header = config.substr(i + 1, close - i - 1);
      while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
      // `[core "x"]` or `[core.x]` leave header text other than `core`, so they end the core
      // section; a leading blank inside the brackets does too.
      in_core = equals_ascii_nocase(header, "core");
      i = close + 1;
      continue;  // a key may follow on the same line
    }
    // name [= value]
    const std::size_t name_start = i;
    while (!at_end() && (std::isalnum(static_cast<unsigned char>(config[i])) || config[i] == '-')) ++i;
    const std::string_view name = config.substr(name_start, i - name_start);
    skip_blanks();
    // A key with no `=` yields nothing here, and its line is skipped.
    if (name.empty() || at_end() || config[i] != '=') {
      skip_line();
      continue;
    }
    ++i;
    skip_blanks();
    std::string value;
    std::size_t kept = 0;  // length of the value without trailing blanks outside quotes
    bool quoted = false;
    // Quotes toggle and are dropped, `#` or `;` outside quotes ends the value, and kept trims
    // blanks after the last unquoted non-blank. Example: `"a b " # x` gives `a b `, while `foo bar
    // ;c` gives `foo bar`.
    while (!at_end()) {
      const char v = config[i];
      if (v == '\n') break;
      if (!quoted && (v == '#' || v == ';')) {
        skip_line();
        break;
      }
      ++i;
      if (v == '"') {
        quoted = !quoted;
        kept = value.size();
        continue;
      }
      // Only \n, \t and \b are translated; any other escaped byte, such as `"` or a backslash, is
      // kept as itself. Backslash-LF or backslash-CR-LF joins the next line.
      if (v == '\\' && !at_end()) {
        const char e = config[i++];
        if (e == '\n') continue;  // line continuation
        if (e == '\r' && !at_end() && config[i] == '\n') {
          ++i;
          continue;
        }
        value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
        kept = value.size();
        continue;
      }
      value.push_back(v);
      if (quoted || (v != ' ' && v != '\t' && v != '\r')) kept = value.size();
    }
    value.resize(kept);
    // A later match overwrites found, so the last core.excludesFile wins. Both the section and key
    // names compare case-insensitively.
    if (in_core && equals_ascii_nocase(name, "excludesfile")) found = std::move(value);
  }
  return found;
}

std::optional<std::string> global_excludes_path() {
  const std::string home = home_folder();
  std::string config_home;
  // XDG_CONFIG_HOME is used only when it is absolute; otherwise it falls back to HOME/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config_home = xdg;
  } else if (!home.empty()) {
    config_home = home + "/.config";
  }
  const auto expand = [&](std::string path) {
    // Only `~` alone or `~/…` is expanded. Example: with home `/h`, `~/x` becomes `/h/x`, and
    // `~user/x` stays as it is.
    if (!home.empty() && (path == "~" || path.starts_with("~/"))) path = home + path.substr(1);
    return path;
  };
  // git reads the XDG file first and ~/.gitconfig after it, so a value in ~/.gitconfig wins.
  std::vector<std::string> configs;
  if (!home.empty()) configs.push_back(home + "/.gitconfig");
  if (!config_home.empty()) configs.push_back(config_home + "/git/config");
  // Returning at the first non-empty setting gives ~/.gitconfig precedence. An empty value, or a
  // missing or unreadable file, falls through to the XDG config.
  for (const std::string& file : configs) {
    auto text = read_bounded(AT_FDCWD, file.c_str(), false, kMaxConfigBytes);
    if (!text) continue;
    if (auto setting = parse_excludes_file_setting(*text); setting && !setting->empty()) return expand(*setting);
  }
  // With neither a HOME nor an absolute XDG_CONFIG_HOME, there is no default path.
  if (config_home.empty()) return std::nullopt;
  return config_home + "/git/ignore";
}

}  // namespace quorvel::tools::fs
