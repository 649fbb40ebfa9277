#pragma once
// The desktop pieces the tray's menu uses, for real: the GTK clipboard, the GIO opener and GTK's
// native folder picker. GUI thread only.
#include "desktop/tray_icon.hpp"

namespace quorvel::desktop {

/// The CLIPBOARD selection through GTK; marked storable, so a copied address can outlive the
/// process when the program stores the clipboard at its end.
class GtkTextClipboard final : public Clipboard {
 public:
  Expected<void, common::Error> set_text(const std::string& text) override;
};

/// Addresses through the browser launcher ($BROWSER, else GIO), folders through GIO.
class DesktopOpener final : public Opener {
 public:
  Expected<void, common::Error> open_address(const std::string& address) override;
  Expected<void, common::Error> open_folder(const std::filesystem::path& folder) override;
};

/// GtkFileChooserNative in select-folder mode: it runs a nested main loop until answered, without
/// a modal grab (approval boxes opened meanwhile take their own keys). While it is open it counts
/// as an open box (open_boxes.hpp): an ending program cancels it.
class NativeFolderPicker final : public FolderPicker {
 public:
  std::optional<std::filesystem::path> pick_folder(std::string_view title) override;
};

}  // namespace quorvel::desktop
