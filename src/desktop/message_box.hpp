#pragma once
// The one message box every dialog of the program is made from (GTK, GUI thread only).
#include <gtk/gtk.h>

#include <string_view>

namespace quorvel::desktop {

enum class BoxIcon { Information, Warning, Error };
enum class BoxButtons { Ok, YesNo };

/// A GtkMessageDialog without an owner window: the title, the message as plain text (never
/// markup; bytes that are not UTF-8 are shown as U+FFFD), centred and kept above other windows.
/// A Yes/No box defaults to No: Return or Space answers No until the user moves the focus.
/// Each box is a window group of its own: a modal box's grab covers only its own group, so while
/// a tray confirmation runs, keys and clicks on an approval box still answer the approval box.
/// The caller shows and destroys it.
GtkWidget* make_message_box(std::string_view title, std::string_view message, BoxIcon icon, BoxButtons buttons);

/// Shows the box modally on the GUI thread (a nested main loop), destroys it and returns the
/// response (GTK_RESPONSE_YES, GTK_RESPONSE_OK, ...). While it is open it counts as an open box
/// (open_boxes.hpp); once the program is ending it shows nothing and gives GTK_RESPONSE_DELETE_EVENT.
int run_message_box(std::string_view title, std::string_view message, BoxIcon icon, BoxButtons buttons);

}  // namespace quorvel::desktop
