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
/// Trash records as its origin). An item on the home file system goes to the home Trash through
/// the open folder (renameat), with the layout GIO writes: Trash/info/NAME.trashinfo holding
/// "[Trash Info]", the escaped Path= and the local DeletionDate=, then the item renamed to
/// Trash/files/NAME, where NAME is the item's name made unique as GIO makes it ("a.txt",
/// "a.2.txt", …). So a link put in place of a folder on the way cannot send another item there.
/// An item on another volume goes to GIO by its path, as move_to_trash does. Blocking.
Expected<void, std::string> move_to_trash_at(int folder, const std::string& name, const std::filesystem::path& path);

}  // namespace quorvel::platform
