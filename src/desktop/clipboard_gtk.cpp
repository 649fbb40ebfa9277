#include "desktop/clipboard_gtk.hpp"

#include <gtk/gtk.h>

#include <limits>
#include <memory>
#include <optional>

#include "common/utf.hpp"
#include "desktop/gui_runner.hpp"
#include "desktop/gui_thread.hpp"

namespace quorvel::desktop {

namespace {

using tools::ClipboardFailure;

// What GTK handed the text callback: the text, or none when the owner offered no text form.
using TextAnswer = std::optional<std::string>;

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<GuiReply<TextAnswer>> reply(static_cast<GuiReply<TextAnswer>*>(data));
  (*reply)(text != nullptr ? TextAnswer(std::string(text)) : TextAnswer());
}

ClipboardFailure failure(ClipboardFailure::Kind kind) { return ClipboardFailure{kind, {}}; }

}  // namespace

void put_text_on_clipboard(std::string_view text) {
  // GTK keeps its own copy and serves it to other programs from the main loop from now on.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

Expected<std::string, ClipboardFailure> ClipboardGtk::read_text() {
  if (!gui_available()) return unexpected(failure(ClipboardFailure::Kind::Unsupported));
  auto answer = ask_gui<TextAnswer>(
      [](GuiReply<TextAnswer> reply) {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_request_text(clipboard, &on_text, new GuiReply<TextAnswer>(std::move(reply)));
      },
      limit_);
  if (!answer) return unexpected(failure(ClipboardFailure::Kind::Occupied));
  if (!*answer || (*answer)->empty()) return unexpected(failure(ClipboardFailure::Kind::NoText));
  // Another program's UTF8_STRING may hold anything: the tools get valid UTF-8 only.
  return common::utf8_lossy(**answer);
}

Expected<void, ClipboardFailure> ClipboardGtk::write_text(std::string_view text) {
  if (!gui_available()) return unexpected(failure(ClipboardFailure::Kind::Unsupported));
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<gint>::max())) {
    return unexpected(failure(ClipboardFailure::Kind::Conversion));
  }
  auto answer = ask_gui<bool>(
      [copy = std::string(text)](GuiReply<bool> reply) {
        put_text_on_clipboard(copy);
        reply(true);
      },
      limit_);
  if (!answer) return unexpected(failure(ClipboardFailure::Kind::Occupied));
  return {};
}

}  // namespace quorvel::desktop
