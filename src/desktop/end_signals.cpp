#include "desktop/end_signals.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "desktop/open_boxes.hpp"

namespace quorvel::desktop {

// The watchdog's state: it ends the process at its deadline unless cancelled first. Only this
// object's destructor cancels it; in the program that never happens before the end.
struct EndSignals::Watchdog {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
};

EndSignals::EndSignals(CommandQueuePtr commands, std::weak_ptr<TrayLoop> loop, std::function<void()> end_now,
                       std::chrono::milliseconds limit, std::chrono::milliseconds close_limit)
    : commands_(std::move(commands)),
      loop_(std::move(loop)),
      end_now_(std::move(end_now)),
      limit_(limit),
      close_limit_(close_limit) {
  const int numbers[] = {SIGTERM, SIGINT, SIGHUP};
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    signal_sources_[i] = g_unix_signal_add(numbers[i], &EndSignals::on_signal, this);
  }
}

EndSignals::~EndSignals() {
  for (const guint source : signal_sources_) {
    if (source != 0) g_source_remove(source);
  }
  if (limit_source_ != 0) g_source_remove(limit_source_);
  if (watchdog_) {
    std::lock_guard lock(watchdog_->mutex);
    watchdog_->cancelled = true;
    watchdog_->changed.notify_all();
  }
}

gboolean EndSignals::on_signal(gpointer data) {
  auto& self = *static_cast<EndSignals*>(data);
  common::log::info("Quorvel", "asked to end by a signal");
  // First the boxes: a confirmation or the picker holds the tray's loop in a nested loop, where
  // the controller's Exit would wait for a person.
  close_boxes_for_exit();
  if (self.commands_->try_push(ControllerCommand::Quit) == common::TryPush::Closed) {
    // No controller to stop the link and post Exit: the loop ends now.
    if (auto loop = self.loop_.lock()) (void)loop->post(UiEvent{UiEvent::Exit{}});
  }
  if (!self.watchdog_) {
    // Armed once, at the first signal, on a thread of its own: neither the GUI thread nor a lock
    // that the closing waits for can hold it. It logs (the logger's own lock is held only while a
    // line is written) and ends the process with a status that says it was cut short.
    auto watchdog = std::make_shared<Watchdog>();
    const auto deadline = std::chrono::steady_clock::now() + self.limit_ + self.close_limit_;
    try {
      std::thread([watchdog, deadline] {
        std::unique_lock lock(watchdog->mutex);
        if (watchdog->changed.wait_until(lock, deadline, [&] { return watchdog->cancelled; })) return;
        common::log::error("Quorvel", "the end after a signal did not finish in time; the program is cut short",
                           {{"status", kEndWatchdogStatus}});
        common::log::flush();
        ::_exit(kEndWatchdogStatus);
      }).detach();
      self.watchdog_ = std::move(watchdog);
    } catch (const std::system_error& failure) {
      common::log::warn("Quorvel", "cannot watch the end after a signal", {{"error", failure.what()}});
    }
  }
  if (self.limit_source_ == 0) {
    self.limit_source_ = g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(self.limit_.count()),
                                            &EndSignals::on_limit, data, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

gboolean EndSignals::on_limit(gpointer data) {
  auto& self = *static_cast<EndSignals*>(data);
  self.limit_source_ = 0;
  common::log::warn("Quorvel", "the program did not end in time after a signal; it ends now");
  self.end_now_();
  return G_SOURCE_REMOVE;
}

}  // namespace quorvel::desktop
