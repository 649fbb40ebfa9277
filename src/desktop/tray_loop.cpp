/*
 * Any thread fills a mutex-guarded queue through post, and drain empties it on the GUI thread,
 * running the handler for one event at a time. post and start each schedule a drain through
 * post_to_gui while holding only a weak pointer. drain will not run when re-entered or under a
 * nested main loop; there it retries through a 50 ms timeout. An Exit from the handler marks the
 * loop ended, empties the queue and quits whichever main loop run started.
 */
#include "desktop/tray_loop.hpp"

#include <gtk/gtk.h>

#include "desktop/gui_thread.hpp"
#include "desktop/tray_icon_gtk.hpp"
#include "desktop/tray_services_gtk.hpp"

namespace quorvel::desktop {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Returning G_SOURCE_REMOVE makes the timeout fire once; GLib then calls delete_job to free the
  // job.
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool TrayLoop::post(UiEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    if (const auto* click = std::get_if<UiEvent::Menu>(&event.value)) {
      // A duplicate click is reported as accepted but is not queued.
      if (handling_click_ == click->id) return true;
      for (const auto& waiting : queue_) {
        const auto* other = std::get_if<UiEvent::Menu>(&waiting.value);
        if (other != nullptr && other->id == click->id) return true;
      }
    }
    queue_.push_back(std::move(event));
    // Before start nothing schedules a drain; the schedule in start delivers everything queued so
    // far.
    if (!started_) return true;
  }
  schedule();
  return true;
}

bool TrayLoop::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void TrayLoop::schedule() {
  // Only a weak pointer is held, so a drain that arrives after the loop is destroyed does nothing.
  post_to_gui([weak = weak_from_this()] {
    if (auto loop = weak.lock()) loop->drain();
  });
}

void TrayLoop::schedule_retry() {
  auto* job = new std::function<void()>([weak = weak_from_this()] {
    if (auto loop = weak.lock()) loop->drain();
  });
  g_timeout_add_full(G_PRIORITY_DEFAULT, 50, &run_once, job, &delete_job);
}

void TrayLoop::start(Handler handler) {
  handler_ = std::move(handler);
  start_pending_ = true;
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  schedule();
}

void TrayLoop::run(Handler handler) {
  start(std::move(handler));
  if (ended()) return;
  if (gui_available()) {
    gtk_main();
    return;
  }
  // No display: the tray cannot be made and the controller is told to quit; its Exit still has
  // to arrive through a running loop.
  main_loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(main_loop_);
  g_main_loop_unref(std::exchange(main_loop_, nullptr));
}

void TrayLoop::drain() {
  // Inside a handler (its box or picker runs a nested loop): the outer drain goes on afterwards.
  if (draining_) return;
  // Inside someone else's modal loop (an approval box, a box of start-up): look again later.
  if (g_main_depth() > 1) {
    schedule_retry();
    return;
  }
  draining_ = true;
  if (std::exchange(start_pending_, false) && handler_.started) handler_.started();
  for (;;) {
    UiEvent event;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || queue_.empty()) break;
      event = std::move(queue_.front());
      queue_.pop_front();
      // The id is recorded under the same lock as the pop, so a second click on it is always seen
      // as either waiting or being handled, never neither.
      if (const auto* click = std::get_if<UiEvent::Menu>(&event.value)) handling_click_ = click->id;
    }
    // The handler is called without the lock; a handler that posts would otherwise block on the
    // non-recursive mutex.
    const LoopControl control = handler_.handle(event);
    {
      std::lock_guard lock(mutex_);
      handling_click_.reset();
      if (control == LoopControl::Exit) {
        ended_ = true;
        // Events queued behind the Exit are discarded, and from now on post refuses new ones.
        queue_.clear();
      }
    }
    if (control == LoopControl::Exit) {
      // main_loop_ is set only by run when there is no display; otherwise gtk_main is quit, if one
      // is running.
      if (main_loop_ != nullptr) {
        g_main_loop_quit(main_loop_);
      } else if (gtk_main_level() > 0) {
        gtk_main_quit();
      }
      break;
    }
  }
  draining_ = false;
}

std::shared_ptr<TrayLoop> make_tray_loop() { return std::make_shared<TrayLoop>(); }

void forward_menu_event(UiProxy& proxy, const std::string& id) { (void)proxy.post(UiEvent{UiEvent::Menu{id}}); }

int run_tray(agent::Settings settings, CommandQueuePtr commands, const std::shared_ptr<TrayLoop>& loop) {
  // A click that arrives after the loop is gone finds no proxy and is dropped.
  AppIndicatorBackend backend([weak = std::weak_ptr<TrayLoop>(loop)](const std::string& id) {
    if (auto proxy = weak.lock()) forward_menu_event(*proxy, id);
  });
  GtkTextClipboard clipboard;
  DesktopOpener opener;
  NativeFolderPicker picker;
  TrayHandler handler(std::move(settings), std::move(commands),
                      TrayServices{&backend, &native_dialogs(), &clipboard, &opener, &picker});
  loop->run({[&handler] { handler.on_loop_started(); },
             [&handler](const UiEvent& event) { return handler.handle_ui_event(event); }});
  return 0;
}

}  // namespace quorvel::desktop
