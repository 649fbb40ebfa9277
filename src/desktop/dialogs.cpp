/*
 * Shows GTK message boxes on the GUI thread. Boxes that wait for an answer go through box_on_gui,
 * which runs run_message_box at once on the GUI thread or posts it there and waits on a promise.
 * Notices are posted and shown without a nested loop, counted in g_open_notices from show_notice
 * until their destroy signal. NativeDialogs forwards the Dialogs interface to the free functions.
 */
#include "desktop/dialogs.hpp"

#include <atomic>
#include <future>
#include <memory>

#include "common/log.hpp"
#include "common/utf.hpp"
#include "desktop/gui_thread.hpp"
#include "desktop/message_box.hpp"
#include "desktop/open_boxes.hpp"

namespace quorvel::desktop {

namespace {

// Raised before the post, so a notice still waiting in the queue is already counted;
// on_notice_destroy lowers it.
std::atomic<int> g_open_notices{0};

GtkMessageType message_type(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Information: return GTK_MESSAGE_INFO;
    case BoxIcon::Warning: return GTK_MESSAGE_WARNING;
    case BoxIcon::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

// Any response, closing the window included, destroys the notice, which then fires
// on_notice_destroy.
void on_notice_response(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }
void on_notice_destroy(GtkWidget*, gpointer) { g_open_notices.fetch_sub(1); }

/// Runs a modal box on the GUI thread, from whichever thread asks, and gives its response.
/// Without a display: GTK_RESPONSE_NONE.
int box_on_gui(std::string_view title, std::string_view message, BoxIcon icon, BoxButtons buttons) {
  if (!gui_available()) return GTK_RESPONSE_NONE;
  if (on_gui_thread()) return run_message_box(title, message, icon, buttons);
  auto answer = std::make_shared<std::promise<int>>();
  auto result = answer->get_future();
  post_to_gui([answer, title = std::string(title), message = std::string(message), icon, buttons] {
    answer->set_value(run_message_box(title, message, icon, buttons));
  });
  try {
    // Blocks the calling thread, with no time limit, until the GUI thread has run the box and the
    // user has answered.
    return result.get();
  } catch (const std::future_error&) {
    return GTK_RESPONSE_NONE;  // the job was dropped unrun: the main loop is gone
  }
}

class NativeDialogs final : public Dialogs {
 public:
  bool confirm(std::string_view title, std::string_view message) override { return desktop::confirm(title, message); }
  void show_error(std::string_view message) override { desktop::show_error(message); }
  void show_information(std::string_view message) override { desktop::show_information(message); }
  void show_notice_for(std::string message, std::chrono::milliseconds limit) override {
    desktop::show_notice_for(std::move(message), limit);
  }
};

}  // namespace

GtkWidget* make_message_box(std::string_view title, std::string_view message, BoxIcon icon, BoxButtons buttons) {
  // Both strings are made valid UTF-8 before GTK sees them; the message goes through "%s" so a
  // percent sign in it is never read as a format directive.
  const std::string shown = common::utf8_lossy(message);
  const std::string shown_title = common::utf8_lossy(title);
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(icon),
                             buttons == BoxButtons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", shown.c_str());
  gtk_window_set_title(GTK_WINDOW(box), shown_title.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  // A group of its own (the window keeps it): every box left in the default group would share one
  // grab, and the modal box on top would take the keys typed into any other.
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, GTK_WINDOW(box));
  g_object_unref(group);
  if (buttons == BoxButtons::YesNo) {
    // No is the default response and holds the focus, so Enter alone never confirms.
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
    if (GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_NO)) gtk_widget_grab_focus(no);
  }
  return box;
}

int run_message_box(std::string_view title, std::string_view message, BoxIcon icon, BoxButtons buttons) {
  // Once boxes are closed for the exit, a new box is answered at once as closed, which confirm
  // reads as No.
  if (boxes_closed_for_exit()) return GTK_RESPONSE_DELETE_EVENT;
  GtkWidget* box = make_message_box(title, message, icon, buttons);
  int response = GTK_RESPONSE_NONE;
  {
    // The box counts as open only while gtk_dialog_run waits, so a closing for the exit can answer
    // it with DELETE_EVENT; the scope ends before the box is destroyed.
    OpenBox open([box] { gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_DELETE_EVENT); });
    response = gtk_dialog_run(GTK_DIALOG(box));
  }
  gtk_widget_destroy(box);
  gdk_display_sync(gdk_display_get_default());  // gone from the screen now, not at the next idle
  return response;
}

void show_notice(std::string message) {
  if (!gui_available()) return;
  g_open_notices.fetch_add(1);
  post_to_gui([message = std::move(message)] {
    GtkWidget* box = make_message_box(kBoxTitle, message, BoxIcon::Information, BoxButtons::Ok);
    g_signal_connect(box, "response", G_CALLBACK(on_notice_response), nullptr);
    g_signal_connect(box, "destroy", G_CALLBACK(on_notice_destroy), nullptr);
    gtk_widget_show(box);
  });
}

int open_notice_count() { return g_open_notices.load(); }

void show_notice_for(std::string message, std::chrono::milliseconds limit) {
  if (!gui_available()) {
    run_gui_for(limit, [] { return false; });  // nothing to draw: the wait stays as it was
    return;
  }
  // Counted before posting, so the wait ends when the count falls back; for example 2 open before,
  // 3 after posting, done again at 2.
  const int before = open_notice_count();
  show_notice(std::move(message));
  run_gui_for(limit, [before] { return open_notice_count() <= before; });
}

bool confirm(std::string_view title, std::string_view message) {
  // Any other response, NONE without a display or DELETE_EVENT from a closed window, counts as No.
  return box_on_gui(title, message, BoxIcon::Warning, BoxButtons::YesNo) == GTK_RESPONSE_YES;
}

void show_error(std::string_view message) {
  // Logged first, so the message is kept even without a display or when nobody answers the box.
  common::log::error("Quorvel", message);
  box_on_gui(kBoxTitle, message, BoxIcon::Error, BoxButtons::Ok);
}

void show_information(std::string_view message) {
  box_on_gui(kBoxTitle, message, BoxIcon::Information, BoxButtons::Ok);
}

Dialogs& native_dialogs() {
  static NativeDialogs dialogs;
  return dialogs;
}

}  // namespace quorvel::desktop
