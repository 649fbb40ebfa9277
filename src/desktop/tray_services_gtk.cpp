#include "desktop/tray_services_gtk.hpp"

#include <gtk/gtk.h>

#include "common/utf.hpp"
#include "desktop/clipboard_gtk.hpp"
#include "desktop/gui_thread.hpp"
#include "platform/browser.hpp"

namespace quorvel::desktop {

Expected<void, common::Error> GtkTextClipboard::set_text(const std::string& text) {
  if (!gui_available()) return unexpected(common::Error("no display"));
  put_text_on_clipboard(common::utf8_lossy(text));
  return {};
}

Expected<void, common::Error> DesktopOpener::open_address(const std::string& address) {
  return platform::open_in_browser(address);
}

Expected<void, common::Error> DesktopOpener::open_folder(const std::filesystem::path& folder) {
  return platform::open_with_default_app(folder);
}

std::optional<std::filesystem::path> NativeFolderPicker::pick_folder(std::string_view title) {
  if (!gui_available()) return std::nullopt;
  const std::string shown = common::utf8_lossy(title);
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(shown.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser))) {
      if (gchar* path = g_file_get_path(file)) {
        chosen = std::filesystem::path(path);
        g_free(path);
      } else if (gchar* uri = g_file_get_uri(file)) {
        chosen = std::filesystem::path(uri);  // not on this computer: the handler refuses it
        g_free(uri);
      }
      g_object_unref(file);
    }
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
  g_object_unref(chooser);
  return chosen;
}

}  // namespace quorvel::desktop
