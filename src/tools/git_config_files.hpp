#pragma once
// The files the user's own git configuration names, for the read domain: git dies on a
// configuration file it may not read ("bad config line") and on an exclude file it may not open,
// so each file the global and system configuration leads git to is granted for reading, one file
// at a time, never its folder.
//
// What counts: the global and system configuration files themselves (as GIT_CONFIG_GLOBAL,
// GIT_CONFIG_SYSTEM, GIT_CONFIG_NOSYSTEM, XDG_CONFIG_HOME and HOME of the child's environment
// place them), the files `include.path` and `includeIf.<condition>.path` lead to, recursively
// (every condition counts as true: the file is only read, and whether a `gitdir:` condition holds
// depends on the repository), and `core.excludesFile` and `core.attributesFile` where they are
// absolute or start with `~`. A repository's own configuration adds nothing. Files in a key or
// secret store (~/.ssh, ~/.gnupg, the keyring, ~/.git-credentials, git's credentials file, ...)
// are never named, wherever a link leads. Only regular files are named.
//
// I read the files myself rather than asking git: git would need a run per start, and it follows
// only the includes whose condition holds where it runs. The reader follows git's own grammar
// (sections, quoted subsections, quoting, escapes, comments, continued lines); a test holds it to
// `git config --list` on a table of files.
//
// The answer is kept per environment and checked against the state (device, inode, size, times)
// of every file it depends on, so a start where nothing changed reads no file.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.hpp"

namespace quorvel::tools {

/// One entry of a configuration file: the key as git prints it ("section.subsection.name", the
/// section and name in lower case) and its value (none for a key without `=`).
struct GitConfigEntry {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const GitConfigEntry&) const = default;
};

/// The entries of one configuration file's text, in order, up to the first line git would
/// refuse (git then refuses the whole file; what came before is all a grant can use).
std::vector<GitConfigEntry> read_git_config(std::string_view text);

/// What the user's global and system configuration names.
struct UserGitConfig {
  /// The regular files git reads because of it, resolved (links followed), outside every key and
  /// secret store.
  std::vector<std::filesystem::path> files;
};

/// The answer for `environment` (the child's), from the cache when no file it depends on
/// changed. Blocking.
std::shared_ptr<const UserGitConfig> user_git_config(const platform::Environment& environment);

/// Test hook: how many times the files were read since the process started (cache misses).
std::size_t user_git_config_scans_for_testing();

}  // namespace quorvel::tools
