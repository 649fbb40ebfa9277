#pragma once
// The place an approval was given for, and reaching that same place again afterwards.
//
// A question to the user can stay open for up to two minutes, and during that time anything else
// on the machine (a command the assistant started in the background, say) can replace a folder of
// the approved path by a link to somewhere else. So before the approval a tool notes what stands
// at the resolved path: the object itself (device and inode; nothing when it does not exist yet)
// and the nearest existing folder above it. After the approval the tool resolves its path again
// and opens that folder without following any link (platform::open_folder_no_follow); it goes on
// only when the path resolves the same, the folder is the very one it noted and the object at the
// name is the one it noted. It then acts through the open folder by name (renameat, unlinkat,
// openat with O_NOFOLLOW, mkdirat), so a link swapped in after the check cannot redirect the act.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "platform/no_follow.hpp"
#include "policy/path_policy.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// Which file-system object a name stood for.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

/// What a path stood for when the user was asked about it.
struct ApprovedPlace {
  /// The text that is resolved again after the approval.
  std::string text;
  policy::ResolvedPath resolved;
  /// The object at the resolved path, not following a link; nothing when it did not exist.
  std::optional<FileId> target;
  /// The nearest existing item above the resolved path (its parent when that exists).
  std::filesystem::path folder;
  FileId folder_id;
  bool folder_is_directory = false;
  /// Whether the user was asked about the place (see place_changed_text); set by the tool once
  /// its gate is known.
  bool asked = true;
};

/// Notes what stands at a freshly resolved path, before the approval is asked. Blocking.
ApprovedPlace note_place(std::string text, policy::ResolvedPath resolved);

/// The approved place reached again: its folder, open, and the place's name in it. `folder` is
/// not open when the folder does not exist and was not made: `absent_folder` then says why
/// (ENOENT: missing and left so; ENOTDIR: the nearest existing item above is not a folder, as it
/// was when approved), and the place does not exist either.
struct ReachedPlace {
  platform::OwnedFd folder;
  std::string name;
  std::filesystem::path path;
  bool exists = false;
  int absent_folder = 0;
};

/// Whether the folders missing between the noted folder and the place are created on the way.
enum class MissingFolders { Leave, Create };

/// "{path} changed while the approval was pending; nothing was done" when the user was asked, else
/// "{path} changed while it was being checked; nothing was done".
std::string place_changed_text(const std::filesystem::path& path, bool asked);

/// Resolves the place's text again against `roots` and reaches it: the same resolved path, the
/// noted folder opened without following links and still the same folder, the missing folders
/// below it made (with Create) and opened the same way, and at the name the object that was
/// noted, or still nothing. A change (another path, a link or another object in place of what was
/// noted, a noted folder gone) is the plain message place_changed_text and nothing is touched; a
/// path that no longer resolves is its path error; any other failure is reported as it is,
/// `io_error("open", folder, …)` or `io_error("create directory", folder, …)`. Blocking.
Expected<ReachedPlace, ToolError> reach_place(const std::vector<std::filesystem::path>& roots,
                                              const ApprovedPlace& place, MissingFolders missing);

}  // namespace quorvel::tools::fs
