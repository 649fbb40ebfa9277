#pragma once
// Self-install for the current user, without an installer or administrator rights: the first
// start from anywhere else copies the program to ~/.local/lib/quorvel/quorvel with its icon
// quorvel.svg beside it, writes the menu entry (with its Uninstall action) and the autostart file,
// and restarts from there.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/instance_lock.hpp"

namespace quorvel::desktop {

/// The install folder's name and the installed program's file name.
inline constexpr std::string_view kProgramName = "quorvel";
/// The icon's file name in the install folder: the design the tray draws, in colour.
inline constexpr std::string_view kIconFileName = "quorvel.svg";
/// The name of the menu entry and of the autostart file.
inline constexpr std::string_view kEntryFileName = "quorvel.desktop";

/// ~/.local/lib/quorvel, or "cannot locate the user's folders" when the home, data or
/// configuration folder is unknown.
Expected<std::filesystem::path, common::Error> install_dir();

/// $XDG_DATA_HOME/applications/quorvel.desktop: the menu entry that also holds the uninstall
/// command and the install facts. Nothing without a data folder.
std::optional<std::filesystem::path> menu_entry_path();

/// $XDG_CONFIG_HOME/autostart/quorvel.desktop. Nothing without a configuration folder.
std::optional<std::filesystem::path> autostart_entry_path();

/// The running program's file, resolved (/proc/self/exe), or "cannot locate this program" with the
/// cause.
Expected<std::filesystem::path, common::Error> running_program();

/// Whether the program runs from its install location: both paths resolved (links followed, so a
/// start through a link to the installed copy counts) and equal byte for byte. False when either
/// cannot be resolved.
bool runs_from(const std::filesystem::path& running, const std::filesystem::path& installed);

/// The menu entry's text for an installed program of `size_bytes` in `folder`.
std::string menu_entry_text(const std::filesystem::path& folder, std::uintmax_t size_bytes);

/// The autostart file's text: Exec="<folder>/quorvel" --background, and the icon.
std::string autostart_entry_text(const std::filesystem::path& folder);

/// Writes (on) or removes (off) the autostart file; it always names the install folder's copy.
/// A missing file is success when turning off. Errors: install_dir's, or the system's.
Expected<void, common::Error> set_start_with_windows(bool on);

/// Whether the autostart file exists as a valid entry that is not Hidden=true: the check mark of
/// "Start at login".
bool start_with_windows_enabled();

/// Starts `program` with `arguments` without waiting: its own session, standard input from
/// /dev/null. Returns the child's pid; the caller may let it go.
Expected<pid_t, common::IoError> launch_detached(const std::filesystem::path& program,
                                                 std::span<const std::string> arguments);

/// What install_self works with; tests replace the program file and the launcher.
struct InstallEnv {
  /// The program file to copy; empty: running_program().
  std::filesystem::path program;
  std::function<Expected<pid_t, common::IoError>(const std::filesystem::path&, std::span<const std::string>)> launch =
      &launch_detached;
  Dialogs* dialogs = &native_dialogs();
};

/// The install decision, with the instance lock held. Nothing: go on in this process (it runs
/// from the install location, or `portable`). Otherwise this copy installed (or failed to) and
/// must exit with the code given; the lock has then been released.
std::optional<int> install_self(bool portable, InstanceLock& lock, const InstallEnv& env = {});

}  // namespace quorvel::desktop
