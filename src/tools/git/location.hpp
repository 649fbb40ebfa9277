#pragma once
// Where a repository really lies. Its configuration can put the work tree anywhere
// (`core.worktree`), and a `.git` file can send git to a git folder anywhere (`gitdir:`), whose
// `commondir` can in turn name another: a folder inside the workspace may be a repository whose
// files, history and index live outside it. A git tool asks git itself where those places are,
// under the same configuration it runs with, and treats the action as one outside the workspace
// when any of them lies outside every root.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tools::git {

/// git's arguments (after "-C dir") that print the work tree, the git folder and the common git
/// folder, one absolute path a line.
std::vector<std::string> location_args();

/// The three places, as git printed them.
struct RepositoryPlaces {
  std::string work_tree;
  std::string git_dir;
  std::string common_dir;
  friend bool operator==(const RepositoryPlaces&, const RepositoryPlaces&) = default;
};

/// The places from that output, or none when it is not exactly three absolute paths: a name
/// holding a line feed, or bytes that are not UTF-8 (they arrive as U+FFFD), cannot be told
/// apart from another path, so such an answer locates nothing.
std::optional<RepositoryPlaces> read_places(std::string_view output);

/// How the repository lies against the workspace.
struct Placement {
  /// Some place lies outside every root, or the places could not be read.
  bool outside = false;
  /// Some place lies outside every root and outside the folder too, or the places could not be
  /// read: what is done there reaches beyond both the workspace and the folder asked about.
  bool elsewhere = false;
  /// What the approval summary adds after the folder: the places outside every root that are
  /// not the folder itself or inside it, " (work tree /a, git folder /b)"; empty when none.
  std::string note;
};

/// Canonicalises each place (links resolved; a place that cannot be resolved counts as outside)
/// and checks it against the canonical `roots`. `places` absent means they could not be read.
/// Reads metadata: call it off the runtime's workers.
Placement place_repository(const std::optional<RepositoryPlaces>& places, const std::filesystem::path& dir,
                           const std::vector<std::filesystem::path>& roots);

}  // namespace quorvel::tools::git
