#pragma once
// The tray's event loop on the GUI thread, and the UiProxy through which every other thread
// posts to it. Events are delivered one at a time, in the order posted. While a modal box or the
// folder picker is open (a nested main loop runs) nothing is delivered: the events wait and come
// in order once it has closed, so a handler never runs inside another. A click on an item whose
// click is still waiting or being handled is dropped: two quick clicks act once.
#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/settings.hpp"
#include "desktop/controller_command.hpp"
#include "desktop/tray_handler.hpp"
#include "desktop/ui_event.hpp"

namespace quorvel::desktop {

class TrayLoop final : public UiProxy, public std::enable_shared_from_this<TrayLoop> {
 public:
  struct Handler {
    /// Called once, inside the loop, before the first event.
    std::function<void()> started;
    std::function<LoopControl(const UiEvent&)> handle;
  };

  /// Safe from any thread. Events posted before the loop starts wait for it. False once a
  /// handler has ended the loop.
  bool post(UiEvent event) override;

  /// On the GUI thread: starts delivering to `handler` from the main loop's next iterations,
  /// without running the loop (tests iterate it themselves).
  void start(Handler handler);

  /// On the GUI thread: start, then gtk_main (a plain GLib loop without a display) until a
  /// handler returns Exit.
  void run(Handler handler);

  /// Whether a handler has ended the loop.
  bool ended() const;

 private:
  void schedule();
  void schedule_retry();
  void drain();

  mutable std::mutex mutex_;
  std::deque<UiEvent> queue_;
  bool started_ = false;
  bool ended_ = false;
  /// The id of the click being handled now.
  std::optional<std::string> handling_click_;

  // GUI thread only.
  Handler handler_;
  bool start_pending_ = false;
  bool draining_ = false;
  /// The loop run() runs when there is no display (else gtk_main).
  GMainLoop* main_loop_ = nullptr;
};

std::shared_ptr<TrayLoop> make_tray_loop();

/// Posts a click as UiEvent::Menu; dropped when the loop has ended.
void forward_menu_event(UiProxy& proxy, const std::string& id);

/// The tray of the whole program, after start-up: on the GUI thread (init_gui done), runs
/// `loop` with the tray handler over the real desktop (AppIndicator, GTK boxes, clipboard, folder
/// picker, GIO opener) until the controller posts Exit; then the icon is gone and 0 is returned,
/// the exit code. `settings` are those start-up loaded; `commands` is the controller's queue.
int run_tray(agent::Settings settings, CommandQueuePtr commands, const std::shared_ptr<TrayLoop>& loop);

}  // namespace quorvel::desktop
