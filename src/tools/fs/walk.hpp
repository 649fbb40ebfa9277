#pragma once
// The directory walker behind fs_list and the search and workspace tools: one thread,
// depth-first, each folder's entries right after the folder in byte order of their names,
// symbolic links listed but never followed, hidden entries and entries excluded by ignore files
// left out (and such folders not entered), override globs deciding ahead of both.
//
// Ignore files, when enabled: `.ignore` in any folder; `.gitignore`, the repository's
// info/exclude and the user's global excludes only inside a git repository (a folder holding a
// `.git` entry, this folder or one above it); the files of the root's parent folders count too,
// but `.gitignore` files above the repository's own folder do not. Precedence: `.ignore` before
// `.gitignore` before info/exclude before the global file; within each kind the deeper file
// decides, within a file the later line. A rule that re-includes an entry also brings back a
// hidden one.
//
// Nothing is reached by its full path: the root is opened without following a link at any of its
// components (a root given canonical has none, so a link there was put in place of a folder since
// it was resolved, and is yielded as a link), and every entry is opened relative to its parent's
// descriptor, never following a link at its name. A folder swapped for a link to elsewhere while
// the walk runs is therefore never entered.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "platform/no_follow.hpp"
#include "tools/fs/ignore.hpp"

namespace quorvel::tools::fs {

enum class EntryKind : std::uint8_t { Directory, File, Symlink, Other };

struct WalkOptions {
  /// The deepest level yielded (the root is 0, its entries 1); no value: no limit.
  std::optional<std::size_t> max_depth;
  /// Leave out entries whose name begins with "." and do not enter such folders.
  bool skip_hidden = true;
  /// Honour ignore files (see above).
  bool use_ignore_files = true;
  /// Globs that decide a path on their own, ahead of ignore files and the hidden rule.
  OverrideSet overrides;
};

/// One entry. The views stay valid until the walker's next step.
struct WalkEntry {
  /// The root as given, joined with the entry's path below it by `/`.
  std::string_view path;
  /// The final component (for the root, its last component, or its whole path when it has none).
  std::string_view name;
  std::size_t depth = 0;
  /// The entry's own type: a link to a folder is a Symlink.
  EntryKind kind = EntryKind::File;
};

/// A failure that names a path: a folder that cannot be opened or read, an entry that vanished.
struct WalkError {
  std::string path;
  common::IoError error;
};

class Walker {
 public:
  using Item = Expected<WalkEntry, WalkError>;

  /// `root` should be absolute and canonical; a relative one is taken from the current folder.
  Walker(std::string root, WalkOptions options);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  /// The next entry or error; nothing once the walk is done. A folder returned here is entered
  /// on the following call, so stopping after it costs no listing.
  std::optional<Item> next();

  /// The metadata of the entry last returned, without following a final link.
  Expected<struct stat, common::IoError> metadata() const;

  /// Opens the entry last returned with the open(2) `flags`, relative to its parent folder and
  /// never following a link at its name (ELOOP).
  Expected<platform::OwnedFd, common::IoError> open_entry(int flags) const;

 private:
  struct Child {
    std::uint32_t name_offset = 0;
    std::uint32_t name_size = 0;
    EntryKind kind = EntryKind::File;
    int error = 0;  // the entry's type could not be read: its errno
  };
  struct Frame {
    int fd = -1;                // the open folder; -1 once closed (deep walks reopen it below an open one)
    std::size_t path_size = 0;  // length of the folder's path in path_
    std::size_t depth = 0;
    std::string names;            // every name, each followed by a NUL
    std::vector<Child> children;  // sorted by name
    std::size_t next = 0;
    bool pushed_level = false;
  };
  // The ignore rules of one folder on the way from "/" to the current folder.
  struct Level {
    bool ancestor = false;     // a parent of the root: paths are prefix + "/" + rel
    std::string prefix;        // ancestor: the root's path relative to this folder
    std::size_t rel_size = 0;  // walked folder: length of its path relative to the root
    bool has_git = false;
    std::optional<IgnoreRules> dot_ignore;
    std::optional<IgnoreRules> gitignore;
    std::optional<IgnoreRules> exclude;
  };

  std::optional<Item> start();
  // Opens and reads the folder whose path is in path_; an error item when that fails.
  std::optional<WalkError> enter();
  // The open folder that holds the entry last returned, and its name there: the root's parent,
  // the parent frame's descriptor, or for a closed frame the folder reopened into `holder`.
  Expected<int, common::IoError> entry_folder(platform::OwnedFd& holder, const char*& name) const;
  // Opens `relative` (a path below the deepest frame that stays open) with `flags`.
  Expected<platform::OwnedFd, common::IoError> open_below_open_frame(std::size_t end, int flags) const;
  void leave();
  void load_parents();
  bool admit(std::string_view rel, std::string_view name, bool is_dir);
  IgnoreMatch ignore_match(std::string_view rel, std::string_view name, bool is_dir);
  std::string_view level_path(const Level& level, std::string_view rel);

  std::string root_;
  platform::OwnedFd root_parent_;  // the root's folder, opened without following links
  std::string root_name_;          // the root's name in it ("." for "/")
  WalkOptions options_;
  std::string path_;           // the current entry's path
  std::size_t rel_start_ = 0;  // where the path below the root starts in path_
  std::vector<Frame> frames_;  // frames_[0..depth_) are live; the rest keep their capacity
  std::size_t live_ = 0;
  std::vector<Level> levels_;
  std::size_t git_levels_ = 0;
  std::optional<IgnoreRules> global_;
  std::string scratch_;
  std::vector<char> buffer_;
  bool started_ = false;
  bool descend_ = false;
  bool at_root_ = false;
  const char* current_name_ = nullptr;
};

}  // namespace quorvel::tools::fs
