#pragma once
// The path policy: every path the assistant names is turned into one canonical absolute path,
// refused when it uses a form that could reach something other than an ordinary file, and
// checked against the workspace roots.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "policy/path_error.hpp"

namespace quorvel::policy {

/// The resolver's result.
struct ResolvedPath {
  /// The canonical absolute path (links resolved); names that do not exist yet are appended.
  std::filesystem::path path;
  /// True when `path` lies at or under one of the workspace roots.
  bool inside_workspace = false;

  /// The path as text; bytes that are not UTF-8 are shown as U+FFFD.
  std::string display() const;

  friend bool operator==(const ResolvedPath&, const ResolvedPath&) = default;
};

/// A path as text for people; bytes that are not UTF-8 are shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

/// How many dangling symbolic links one resolution follows before giving up (the kernel's own limit).
inline constexpr int kMaxLinkHops = 40;

/// Resolves the assistant's path text against the workspace roots (canonical, in settings
/// order). Both `/` and `\` separate components. Relative paths are joined to the first root.
/// Refuses network, drive and root-relative (`\x`) forms, a leading `~`, names with `:`, names
/// ending in a dot or a space, reserved device names, `..` below a missing folder, and an existing
/// device, FIFO or socket. A dangling symbolic link is followed to where it points before the inside test.
/// Reads metadata only: nothing is opened.
Expected<ResolvedPath, PathError> resolve_path(const std::vector<std::filesystem::path>& roots, std::string_view input);

/// The final, fully resolved path of an existing item (realpath), or Unresolvable with the
/// system's reason.
Expected<std::filesystem::path, PathError> canonicalize_path(const std::filesystem::path& path);

/// Whether `path` is `root` or lies below it, compared component by component (both canonical).
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

/// The canonical form of a folder meant as a workspace root, refused (ReservedName) when a
/// component holds a control character, `"`, `*`, `:`, `<`, `>`, `?`, `\` or `|`, ends in a dot
/// or a space, or has a reserved device name as its stem, so that every accepted root can be
/// addressed by resolve_path through its absolute path.
Expected<std::filesystem::path, PathError> check_path_components(const std::filesystem::path& folder);

}  // namespace quorvel::policy
