#pragma once
// The settings file, config.toml in the configuration folder: the relay address, the permission
// profile, the workspace folders and the paired device. load_settings and save_settings are the
// only code that touches it; each load reads the file afresh and each save rewrites it whole
// (atomically: a temporary file beside it, flushed, renamed over it).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "policy/risk.hpp"

namespace quorvel::agent {

/// The paired device: the id the link presents to the relay and the account it belongs to.
struct DeviceRecord {
  std::string id;
  std::string account;
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct Settings {
  std::string relay;
  policy::PermissionProfile profile = policy::PermissionProfile::Developer;
  std::vector<std::filesystem::path> roots;
  std::optional<DeviceRecord> device;
  friend bool operator==(const Settings&, const Settings&) = default;
};

/// The program's per-user folders: data (log, instance lock) and configuration (settings).
struct AppDirs {
  std::filesystem::path data;    // $XDG_DATA_HOME/quorvel
  std::filesystem::path config;  // $XDG_CONFIG_HOME/quorvel
};

/// Both folders, or none when either base folder cannot be determined.
std::optional<AppDirs> app_dirs();

/// The path of config.toml, or "cannot locate the user's app data folder". Touches no file.
Expected<std::filesystem::path, common::Error> settings_path();

/// A new file's settings: the default relay, `developer`, the Documents and Desktop folders that
/// exist (in that order; none when there is no home folder), no device.
Settings default_settings();

/// Reads the settings file; a missing one is created with the defaults first.
Expected<Settings, common::Error> load_settings();

/// Rewrites the whole settings file, creating its folder when needed.
Expected<void, common::Error> save_settings(const Settings& settings);

/// Reads the settings file afresh, applies `change` and saves the result, all under the one
/// process-wide settings lock (which load_settings and save_settings take too). Several threads
/// change the file (the tray, the sign-in, the sign-out): a writer that changes only its own
/// fields through here can never undo another writer's change. Gives the settings as saved; a
/// failed load saves nothing. When the file does not exist, the change is made to `when_missing`
/// (a caller's whole working copy, so that nothing it holds, the device record included, is lost
/// with the file), or to the defaults when none is given.
Expected<Settings, common::Error> update_settings(const std::function<void(Settings&)>& change,
                                                  const Settings* when_missing = nullptr);

/// The text of a settings file (without a byte-order mark, valid UTF-8) as a record. The error
/// is the TOML reader's message or the mapping's ("missing field `profile`", ...).
Expected<Settings, common::Error> parse_settings(std::string_view text);

/// The exact text `save_settings` writes, or "path contains invalid UTF-8 characters".
Expected<std::string, common::Error> render_settings(const Settings& settings);

}  // namespace quorvel::agent
