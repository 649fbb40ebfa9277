#pragma once
// The look a git command's repository gets before the command runs unasked. A repository copied
// into the workspace brings its own configuration, hooks and submodules, and git runs or reads
// what they name: filters, diff drivers, editors, pagers, credential helpers, man viewers, an
// upload-pack program, a work tree or an ignore file elsewhere. Rather than list such keys (git
// has many, and adds more), the look clears a repository only when it is plain:
// - every key of its own (local and worktree) configuration, included files too, is on the short
//   list of plain keys (plain_keys.hpp); core.hooksPath is judged by the hooks rule instead;
// - no hook that the command can run stands executable in its hooks folder (`*.sample` files
//   are not hooks), and a hooks folder it sets lies inside the workspace;
// - no entry of its git folders leads outside the workspace (a link, or an alternate);
// - every submodule configuration under `modules/` of its common git folder is plain, and so is
//   every repository git may descend into from its work tree (checked-out gitlinks, submodules
//   and repositories embedded without `.gitmodules` alike), at any depth.
// Anything the look cannot read leaves the repository not plain.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/git/location.hpp"
#include "tools/git/repository_files.hpp"
#include "tools/git/runner.hpp"

namespace quorvel::tools::git {

/// The hooks `git {subcommand}` can run when nothing but its subcommand is known: none for the
/// commands that only read history, the index's for status, diff and describe (which refresh the
/// index), the refs' for branch and tag, and any hook for every other subcommand.
HookReach hooks_run_by(std::string_view subcommand);

/// git's arguments that list the configuration of the repository git finds, with its scopes and
/// included files, NUL-separated.
std::vector<std::string> config_listing_args();

/// What a configuration listing tells the look.
struct ConfigReading {
  /// The first key of the repository's own configuration that is not plain, with its value
  /// left out (it may be long, or a secret).
  std::optional<std::string> unplain_key;
  /// The repository's own core.worktree, which the caller judges: git writes one into every
  /// submodule's configuration, naming the submodule's folder in the work tree above.
  std::optional<std::string> work_tree;
  /// The hooks folder git uses.
  HooksFolder hooks;
  /// The object name's length in bytes: 32 under extensions.objectFormat=sha256.
  std::size_t hash_size = 20;
};

/// Reads `git config --list --null` output. With `scoped` (--show-scope) each entry is
/// "scope\0key\nvalue\0" and only the local and worktree scopes are the repository's own (the
/// user's own global, system and command scopes are not judged); without it every entry,
/// "key\nvalue\0", is the repository's. A key without a value has no "\n".
ConfigReading read_config_listing(std::string_view listing, bool scoped);

/// How the look's git runs are made.
struct LookSettings {
  std::vector<EnvEntry> environment = git_tool_environment();
  std::chrono::milliseconds limit = kGitTimeLimit;
};

/// What makes the repository found from `dir` not plain for a command that can run `reach`'s
/// hooks: the first key, hook, link or unreadable part found, worded for the user, or none when
/// the repository is plain or git finds none there. `places` are the repository's, when the caller
/// already asked git (otherwise the look asks). A hooks folder, link or alternate counts as inside
/// when it lies in one of `roots` (with no roots: in the repository's own folders).
boost::asio::awaitable<std::optional<std::string>> find_not_plain(std::filesystem::path dir,
                                                                  std::optional<RepositoryPlaces> places,
                                                                  HookReach reach,
                                                                  std::vector<std::filesystem::path> roots,
                                                                  LookSettings settings = {});

}  // namespace quorvel::tools::git
