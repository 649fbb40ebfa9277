#pragma once
// The GUI thread. GTK is single-threaded: every widget is made, shown and destroyed on the main
// thread, which runs GLib's default main context (before the event loop exists, dialogs spin
// their own nested loop there). Other threads hand work to it with post_to_gui and never touch
// GTK themselves; a thread that needs an answer waits on a future or a one-shot reply, so no
// runtime worker is ever held while a box is open.
#include <chrono>
#include <functional>

namespace quorvel::desktop {

/// Makes the calling thread the GUI thread and opens the display (gtk_init_check). Call it on the
/// main thread before any dialog; later calls return the first call's answer. False when there is
/// no display: dialogs then only log (show_error), answer no (confirm, the approval box) or show
/// nothing (show_notice).
bool init_gui();

/// Whether init_gui found a display. Safe from any thread.
bool gui_available();

/// Whether the calling thread is the GUI thread.
bool on_gui_thread();

/// Queues `job` to run on the GUI thread at its next main-loop iteration. Safe from any thread.
/// A job that never runs (the process ends first) is destroyed unrun.
void post_to_gui(std::function<void()> job);

/// On the GUI thread only: iterates the main loop until `done()` is true or `limit` has passed.
/// Used where start-up has no event loop yet but a box must be drawn (a sleeping main thread draws
/// nothing). `done` may be made true by another thread: it is looked at after every event and at
/// least every 50 ms. Without a display it just waits out the time.
void run_gui_for(std::chrono::milliseconds limit, const std::function<bool()>& done);

}  // namespace quorvel::desktop
