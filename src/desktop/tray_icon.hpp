#pragma once
// What the tray handler needs of the desktop, as small interfaces so its tests put fakes in their
// place: the notification-area icon with its menu, the clipboard, the opener and the folder
// picker. The real ones (GTK, AppIndicator, GIO) live in tray_icon_gtk.hpp and
// tray_services_gtk.hpp; every call is made on the GUI thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "desktop/tray_image.hpp"
#include "desktop/tray_menu.hpp"

namespace quorvel::desktop {

/// The icon in the notification area. Destroying it removes the icon and its menu.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  /// Shows `image`; none shows no image.
  virtual void set_image(const std::optional<TrayImage>& image) = 0;
  /// The tooltip (the indicator's title).
  virtual void set_tooltip(const std::string& text) = 0;
  /// Attaches a new menu in place of the old one, which is destroyed. On failure the old one stays.
  virtual Expected<void, common::Error> set_menu(const TrayMenu& menu) = 0;
  /// Changes the text of one item of the attached menu (the status line).
  virtual void set_item_text(const std::string& id, const std::string& text) = 0;
  /// The check state of a check item of the attached menu as the user left it (a click flips it
  /// before it is reported); none for an unknown id.
  virtual std::optional<bool> checked(const std::string& id) const = 0;
};

/// Makes the icon.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual Expected<std::unique_ptr<TrayIcon>, common::Error> create_icon(const TrayMenu& menu,
                                                                         const std::string& tooltip,
                                                                         const std::optional<TrayImage>& image) = 0;
};

/// The text clipboard.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Expected<void, common::Error> set_text(const std::string& text) = 0;
};

/// Hands an address or a folder to the desktop's default application.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Expected<void, common::Error> open_address(const std::string& address) = 0;
  virtual Expected<void, common::Error> open_folder(const std::filesystem::path& folder) = 0;
};

/// The folder picker: the chosen path, or none when the user cancelled. A choice the picker
/// cannot give as a local path comes back as its address, which is no folder on this computer.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual std::optional<std::filesystem::path> pick_folder(std::string_view title) = 0;
};

}  // namespace quorvel::desktop
