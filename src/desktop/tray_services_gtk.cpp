#include "desktop/tray_services_gtk.hpp"

#include <gtk/gtk.h>

#include "common/utf.hpp"
#include "desktop/clipboard_gtk.hpp"
#include "desktop/gui_thread.hpp"
#include "desktop/open_boxes.hpp"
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
  return platform::open_with_default_app(folder, "inode/directory");
}

namespace {

// The picker's run: its answer and the loop that waits for it.
struct PickerRun {
  GMainLoop* loop = nullptr;
  gint response = GTK_RESPONSE_NONE;
};

void on_picker_response(GtkNativeDialog*, gint response, gpointer data) {
  auto* run = static_cast<PickerRun*>(data);
  run->response = response;
  g_main_loop_quit(run->loop);
}

}  // namespace

std::optional<std::filesystem::path> NativeFolderPicker::pick_folder(std::string_view title) {
  if (!gui_available() || boxes_closed_for_exit()) return std::nullopt;
  const std::string shown = common::utf8_lossy(title);
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(shown.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // Not modal, and waited for by a loop of our own (gtk_native_dialog_run would make it modal):
  // a modal picker grabs the default window group, and an approval box that opens meanwhile
  // could not take a key or a click. The tray's loop still waits, as for a modal box.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), FALSE);
  PickerRun run{g_main_loop_new(nullptr, FALSE)};
  const gulong handler = g_signal_connect(chooser, "response", G_CALLBACK(on_picker_response), &run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  {
    // Closed for an ending program as a cancel (hiding it emits no response).
    OpenBox open([chooser, &run] {
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser));
      run.response = GTK_RESPONSE_DELETE_EVENT;
      g_main_loop_quit(run.loop);
    });
    g_main_loop_run(run.loop);
  }
  g_signal_handler_disconnect(chooser, handler);
  g_main_loop_unref(run.loop);
  std::optional<std::filesystem::path> chosen;
  if (run.response == GTK_RESPONSE_ACCEPT) {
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
