#pragma once
// What the look at a repository reads from its folders besides the configuration: the hooks that
// a git command can run, entries of the git folder that lead elsewhere (links, alternates), the
// submodule configurations under the common git folder's `modules/`, and the repositories that
// git descends into from the work tree (checked-out gitlinks of the index). Blocking: run it on
// the blocking pool.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/git/location.hpp"

namespace quorvel::tools::git {

/// The hooks a git command can run: none, the index's (`post-index-change`), the refs'
/// (`reference-transaction`), or any hook at all.
enum class HookReach : std::uint8_t { None, Index, Refs, Any };

/// The hooks folder git uses, as the configuration tells: the common git folder's `hooks/`, a
/// `core.hooksPath` the repository sets (as written), or one the user's own configuration sets
/// (the user's own hooks, not the repository's).
struct HooksFolder {
  enum class Kind : std::uint8_t { Own, Repository, Users } kind = Kind::Own;
  std::string path;
};

/// What examine_repository found.
struct RepositoryFiles {
  /// The first thing that makes the repository not plain, worded for the user; none when plain.
  std::optional<std::string> finding;
  /// Submodule configuration files under `modules/` (any depth), for the caller to list.
  std::vector<std::filesystem::path> module_configs;
  /// Checked-out gitlinks of the work tree: folders holding a `.git`, for the caller to look at.
  std::vector<std::filesystem::path> embedded;
};

/// Examines the repository at `places`. A hooks folder, a link or an alternate counts as inside
/// when it lies in one of `roots`, or, with no roots, in the repository's own work tree or git
/// folders. `hash_size` is the object name's length in bytes (20 or 32). Anything that cannot be
/// read is a finding: nothing then clears the repository.
RepositoryFiles examine_repository(const RepositoryPlaces& places, const HooksFolder& hooks, HookReach reach,
                                   std::size_t hash_size, const std::vector<std::filesystem::path>& roots);

}  // namespace quorvel::tools::git
