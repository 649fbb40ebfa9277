#pragma once
// SIGTERM, SIGINT and SIGHUP end the program (a logout sends SIGTERM). GLib delivers them on the
// GUI thread's main loop, also while a box runs its nested loop. Each one closes every box that
// waits for an answer, as its No or cancel (open_boxes.hpp), and asks the controller to quit as the
// menu's Quit does: it stops the link, waiting at most its stop limit, and posts Exit. When the
// controller cannot be asked (it never started because the runtime could not be built, or it has
// already ended) the tray's loop is ended at once. Whatever still holds the exit up when the limit
// has passed, the program ends then all the same: the limit's own ending (which closes every job)
// gets a short while, and a watchdog thread armed at the first signal calls _exit when that has
// passed too, whatever the closing (or the GUI thread) is waiting for, with a status of its own. The job keeper then
// ends the jobs still open.
#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>

#include "desktop/controller_command.hpp"
#include "desktop/tray_loop.hpp"

namespace quorvel::desktop {

/// How long after the first signal the program ends at the latest: the controller's stop limit for
/// the link and a second for the rest.
inline constexpr std::chrono::milliseconds kEndSignalLimit{6000};
/// How long the ending at the limit may take before the watchdog ends the process: a cgroup
/// job's close waits up to 2 s for its members, and a start stuck before its child's exec holds
/// its job for ever.
inline constexpr std::chrono::milliseconds kEndCloseLimit{2000};

/// The exit status of a process the watchdog ended: not 0, so that an end cut short is never
/// taken for a clean one (EX_SOFTWARE of sysexits.h).
inline constexpr int kEndWatchdogStatus = 70;

/// Watches the three signals while it lives (GUI thread). `end_now` ends the process when the limit
/// has passed since the first signal.
class EndSignals {
 public:
  EndSignals(CommandQueuePtr commands, std::weak_ptr<TrayLoop> loop, std::function<void()> end_now,
             std::chrono::milliseconds limit = kEndSignalLimit, std::chrono::milliseconds close_limit = kEndCloseLimit);
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

 private:
  static gboolean on_signal(gpointer self);
  static gboolean on_limit(gpointer self);

  CommandQueuePtr commands_;
  std::weak_ptr<TrayLoop> loop_;
  std::function<void()> end_now_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds close_limit_;
  /// Shared with the watchdog thread, which outlives nothing but this object's cancel.
  struct Watchdog;
  std::shared_ptr<Watchdog> watchdog_;
  guint signal_sources_[3] = {};
  guint limit_source_ = 0;
};

}  // namespace quorvel::desktop
