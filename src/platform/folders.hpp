#pragma once
// The user's folders on a freedesktop system: the home folder, the XDG base folders and the XDG
// user directories. Every call reads the environment and the files afresh (no cache), so a
// changed HOME or XDG_* variable is seen at once.
#include <filesystem>
#include <optional>

namespace quorvel::platform {

/// $HOME when set and absolute, else the home folder of the user's passwd entry.
std::optional<std::filesystem::path> home_dir();

/// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> data_home();

/// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> config_home();

/// $XDG_STATE_HOME when absolute, else ~/.local/state.
std::optional<std::filesystem::path> state_home();

/// $XDG_RUNTIME_DIR when it is a runtime folder no contained program may change: one the login
/// manager made below /run (/run/user/UID), this user's, closed to everyone else, and named
/// without a link on the way. None otherwise: unset, relative, or anywhere a program might have
/// made or may change it (below /tmp, /var/tmp, /dev/shm or the home folder). The folder is
/// checked when asked; what is made in it must still be made without following a link.
std::optional<std::filesystem::path> private_runtime_dir();

enum class UserDir { Documents, Desktop };

/// The folder that $XDG_CONFIG_HOME/user-dirs.dirs names (XDG_DOCUMENTS_DIR, XDG_DESKTOP_DIR),
/// else ~/Documents or ~/Desktop. A folder set to the home folder itself is disabled: none.
/// The folder need not exist.
std::optional<std::filesystem::path> user_dir(UserDir which);

}  // namespace quorvel::platform
