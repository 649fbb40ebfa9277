#include "desktop/uninstall.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "agent/device_key.hpp"
#include "agent/settings.hpp"
#include "desktop/install.hpp"
#include "desktop/instance_lock.hpp"
#include "desktop/own_files.hpp"

namespace quorvel::desktop {

using common::Error;

Expected<void, Error> delete_device_key(platform::SecretStore& store) {
  auto entry = agent::device_key_entry(store);
  if (!entry) return unexpected(Error("cannot open the credential store", Error(entry.error().text())));
  auto deleted = (*entry)->delete_secret();
  if (!deleted && !deleted.error().is_no_entry()) {
    return unexpected(Error("cannot delete the device key", Error(deleted.error().text())));
  }
  return {};
}

int uninstall(Dialogs& dialogs, platform::SecretStore& store) {
  // 1. Ask first; No changes nothing.
  if (!dialogs.confirm("Uninstall Quorvel?",
                       "Quorvel will be removed from this computer and signed out. Your files are not affected.")) {
    return 0;
  }
  // 2-3. A running copy would keep using what is about to go: it must be quit first. The lock
  // only proves that none runs and is let go at once.
  {
    auto lock = acquire_instance_lock();
    if (!lock) {
      dialogs.show_error("Quit Quorvel from its menu in the notification area first, then uninstall again.");
      return 1;
    }
  }

  auto removed = [&]() -> Expected<void, Error> {
    // 4. No more start at login.
    if (auto off = set_start_with_windows(false); !off) return off;
    // 5. The menu entry; a failure is ignored.
    if (auto entry = menu_entry_path()) ::unlink(entry->c_str());
    // 6. Signed out, locally: the relay is not told.
    if (auto key = delete_device_key(store); !key) return key;
    // 7. The configuration folder with the settings; any failure is ignored.
    if (auto settings = agent::settings_path()) (void)remove_own_folder(settings->parent_path(), kProgramName);
    // 8-9. The program files.
    auto folder = install_dir();
    if (!folder) return unexpected(folder.error());
    if (auto gone = remove_own_folder(*folder, kProgramName); !gone) {
      return unexpected(gone.error().context("cannot remove the program files"));
    }
    return {};
  }();
  if (!removed) {
    dialogs.show_error(fmt::format("Quorvel could not be fully removed: {:#}", removed.error()));
    return 1;
  }
  // 10. The last word.
  dialogs.show_information("Quorvel was removed.");
  return 0;
}

}  // namespace quorvel::desktop
