#pragma once
// The user's Trash (the freedesktop Trash, through GIO): moving an item there so that it can be
// restored.
#include <filesystem>
#include <string>

#include "common/expected.hpp"

namespace quorvel::platform {

/// Moves the file or directory at `path`, with everything in it, to the Trash that serves it
/// (the home Trash for the home file system, else the volume's own). Never deletes: where no
/// Trash can take the item (a system-internal mount such as a tmpfs, a volume without a usable
/// Trash folder) the call fails and the item stays where it is. The error is GIO's message.
/// Blocking; safe on any thread. GLib reads the XDG folders once per process.
Expected<void, std::string> move_to_trash(const std::filesystem::path& path);

/// The same for the item `name` in the open folder `folder`, whose full path is `path` (what the
/// Trash records as its origin), acting only through open folders: the item is renamed into the
/// Trash that serves it (renameat2 with RENAME_NOREPLACE), with the layout GIO writes:
/// info/NAME.trashinfo holding "[Trash Info]", the escaped Path= and the local DeletionDate=, then
/// the item renamed to files/NAME, where NAME is the item's name made unique as GIO makes it
/// ("a.txt", "a.2.txt", …). An item on the home file system goes to the home Trash (its data
/// folder resolved once, the Trash below opened without links); one on another volume to that
/// volume's Trash ($topdir/.Trash/$uid when .Trash is a sticky folder, else $topdir/.Trash-$uid,
/// made with mkdirat; Path= relative to the volume's top), found from the open folder. So a link
/// put in place of a folder on the way cannot send another item there. Where this cannot be done
/// the call fails; it never falls back to a call by path. Blocking.
Expected<void, std::string> move_to_trash_at(int folder, const std::string& name, const std::filesystem::path& path);

namespace detail {

/// The move into the Trash where RENAME_NOREPLACE is missing: the name `target` in `to` is claimed
/// first (an empty file or folder, made exclusively) and the item renamed over that claim, so an
/// item already there is never replaced (EEXIST). 0 or the errno. Exposed for tests.
int rename_claiming(int from, const char* name, int to, const char* target);

}  // namespace detail

}  // namespace quorvel::platform
