#pragma once
// The uninstaller (`quorvel --uninstall`, the menu entry's Uninstall action) and the removal of
// the device key that sign-out shares with it.
#include "common/error.hpp"
#include "common/expected.hpp"
#include "desktop/dialogs.hpp"
#include "platform/secret_store.hpp"

namespace quorvel::desktop {

/// Deletes the device key from the credential store; a key that is not there is success.
/// Errors: "cannot open the credential store" or "cannot delete the device key", with the cause.
Expected<void, common::Error> delete_device_key(platform::SecretStore& store = platform::system_secret_store());

/// Asks, proves that no copy runs, then removes the autostart file, the menu entry, the device
/// key, the configuration folder and the install folder (in this process: Linux lets a running
/// program's file go). The data folder with the log stays. Returns the exit code: 0 when declined
/// or done, 1 when a copy runs or a step failed (steps already done stay done).
int uninstall(Dialogs& dialogs = native_dialogs(), platform::SecretStore& store = platform::system_secret_store());

}  // namespace quorvel::desktop
