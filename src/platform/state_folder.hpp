#pragma once
// Quorvel's own folder of state, $XDG_STATE_HOME/quorvel (~/.local/state/quorvel): the place of
// what no contained program may change (no domain grants a change below the state folder unless a
// workspace root holds it) and no other user can make first: the runs' temporary folders and the
// job keepers' records. Each folder of Quorvel's there is opened without following a link and
// checked: this user's, closed to everyone else. The path to it is walked one folder at a time
// through descriptors, and a folder of the user's on the way whose owner's rights a program took
// (chmod 000 ~/.local) gets them back, so that no such change stops a later run; where a start
// still cannot pass, its error names the folder in the way.
#include <filesystem>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "platform/no_follow.hpp"

namespace quorvel::platform {

/// $XDG_STATE_HOME/quorvel/NAME ($XDG_STATE_HOME when absolute, else ~/.local/state), or a path
/// below /nonexistent when the user has no home folder.
std::filesystem::path quorvel_state_path(const char* name);

/// Opens the folder NAME of Quorvel's state folder, making it, the state folder and the folders on
/// the way when missing (0700, as the XDG base folders are made). Blocking.
Expected<OwnedFd, common::IoError> open_state_folder(const char* name);

/// Gives the folder `fd` (opened without following a link; O_PATH will do) its owner's rights back
/// when it is this user's and a program took them (chmod 000 or 500): u+rwx, the group's and
/// everyone else's left as they are. Through the /proc link of the descriptor, which needs no right
/// on the folder and changes that very folder. True when it changed them.
bool give_owner_rights_back(int fd);

/// Opens `name` in `parent` (making it when missing) as a folder of ours: not a link, this user's,
/// which nobody else may enter and we may change; a mode this user widened, or narrowed as a
/// program may, is put back, and as root so is its owner, where `parent` is ours and closed to
/// others (nobody but root made what lies there). `path` names it in errors. Blocking.
Expected<OwnedFd, common::IoError> open_own_folder(int parent, const char* name, const std::filesystem::path& path);

}  // namespace quorvel::platform
