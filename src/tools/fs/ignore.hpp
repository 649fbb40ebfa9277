#pragma once
// Ignore files as git reads them (.gitignore, the repository's info/exclude, the user's global
// excludes, and .ignore with the same syntax), and the override globs of a walk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "tools/fs/glob.hpp"

namespace quorvel::tools::fs {

/// What a set of rules says about one path.
enum class IgnoreMatch : std::uint8_t { None, Ignore, Whitelist };

/// The rules of one ignore file, in line order. Paths are given relative to the folder the rules
/// belong to (the folder holding the file; the repository root for exclude files).
class IgnoreRules {
 public:
  /// Reads an ignore file's text: LF-separated lines (a CR before the LF is dropped), a UTF-8
  /// byte-order mark skipped, blank lines and lines starting with `#` skipped, unescaped
  /// trailing spaces removed, `!` negating, a trailing `/` for folders only, a `/` at the start
  /// or in the middle anchoring the pattern to the folder, otherwise matching the name at any
  /// depth. A faulty pattern never matches, as in git.
  static IgnoreRules parse(std::string_view text);

  /// Adds one line; `strict` reports a faulty pattern instead of keeping a pattern that never
  /// matches.
  Expected<void, std::string> add_line(std::string_view line, bool strict = false);

  bool empty() const noexcept { return rules_.empty(); }
  /// The number of rules that are not negated.
  std::size_t selecting() const noexcept { return selecting_; }

  /// The last rule that matches decides; `rel` is the path relative to the rules' folder
  /// (no leading `/`), `name` its final component.
  IgnoreMatch match(std::string_view rel, std::string_view name, bool is_dir) const;

 private:
  struct Rule {
    Glob glob;
    bool negated = false;
    bool dir_only = false;
    bool name_only = false;  // no `/` in the pattern: matched against the final component
  };
  std::vector<Rule> rules_;
  std::size_t selecting_ = 0;
};

/// Globs that decide a path ahead of ignore files and the hidden rule, in gitignore syntax
/// relative to the walk's root. A glob selects what it matches; one starting with `!` excludes
/// it. Once any selecting glob exists, a file that matches none is excluded (folders are still
/// entered). Where several globs match, the last one decides.
class OverrideSet {
 public:
  /// A glob that does not parse: the glob as given and the fault.
  struct Fault {
    std::string glob;
    std::string description;
  };
  enum class Decision : std::uint8_t { None, Select, Exclude };

  static Expected<OverrideSet, Fault> build(const std::vector<std::string>& globs);

  bool empty() const noexcept { return rules_.empty(); }
  Decision decide(std::string_view rel, std::string_view name, bool is_dir) const;

 private:
  IgnoreRules rules_;
};

/// The largest ignore file read; only its complete lines within this size are used.
inline constexpr std::size_t kMaxIgnoreFileBytes = 4 * 1024 * 1024;

/// The rules of an ignore file, or nothing when it is missing, not a regular file or unreadable.
/// `no_follow` refuses a symbolic link at the end of the path.
std::optional<IgnoreRules> read_ignore_file(int dir_fd, const char* path, bool no_follow);

/// The user's global excludes file: core.excludesFile from ~/.gitconfig, else from
/// $XDG_CONFIG_HOME/git/config, else $XDG_CONFIG_HOME/git/ignore ($XDG_CONFIG_HOME defaulting to
/// ~/.config). A leading `~/` is the home folder.
std::optional<std::string> global_excludes_path();

/// The value of `core.excludesFile` in a git configuration text (the last one wins).
std::optional<std::string> parse_excludes_file_setting(std::string_view config);

}  // namespace quorvel::tools::fs
