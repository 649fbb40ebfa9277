#pragma once
// The program's message boxes. They are GTK dialogs and live on the GUI thread (gui_thread.hpp):
// called there they run at once; called from another thread they are posted to the main loop and
// the caller waits for the answer. Nothing a switch or an environment variable says can answer
// one of them: without a display a confirmation is a No.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::desktop {

/// The title of the notice, error and information boxes.
inline constexpr std::string_view kBoxTitle = "Quorvel";

/// An information box with OK that never blocks its caller: it is posted to the GUI thread and
/// stays until the user closes it or the process ends. Several may be open at once. Without a
/// display it shows nothing.
void show_notice(std::string message);

/// The number of notices posted and not yet closed.
int open_notice_count();

/// Start-up's second-copy path, before any event loop exists, on the GUI thread: shows the notice
/// and runs the main loop for `limit` or until the notice is closed, so that it is drawn.
void show_notice_for(std::string message, std::chrono::milliseconds limit);

/// A warning box with Yes and No on the caller's behalf; true only for Yes. No display (or a box
/// that cannot be shown): false.
bool confirm(std::string_view title, std::string_view message);

/// Logs the message as an error (target "Quorvel"), then shows an error box with OK and waits for
/// it. Without a display it only logs.
void show_error(std::string_view message);

/// An information box with OK, waited for (the uninstaller's last word).
void show_information(std::string_view message);

/// The boxes start-up, the installer and the uninstaller use, as one interface so their tests can
/// answer in place of a user. The native set shows the real boxes above.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual bool confirm(std::string_view title, std::string_view message) = 0;
  virtual void show_error(std::string_view message) = 0;
  virtual void show_information(std::string_view message) = 0;
  virtual void show_notice_for(std::string message, std::chrono::milliseconds limit) = 0;
  /// A notice that never blocks (show_notice above).
  virtual void show_notice(std::string message) { desktop::show_notice(std::move(message)); }
};

Dialogs& native_dialogs();

}  // namespace quorvel::desktop
