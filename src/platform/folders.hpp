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

enum class UserDir { Documents, Desktop };

/// The folder that $XDG_CONFIG_HOME/user-dirs.dirs names (XDG_DOCUMENTS_DIR, XDG_DESKTOP_DIR),
/// else ~/Documents or ~/Desktop. A folder set to the home folder itself is disabled: none.
/// The folder need not exist.
std::optional<std::filesystem::path> user_dir(UserDir which);

}  // namespace quorvel::platform
