#pragma once
// Asking the GUI thread for an answer from another thread, with a time limit. The job runs on the
// GUI thread and answers through the reply it is given, at once or later from a GTK callback; the
// caller waits for that answer at most `limit`. The waiting state is shared between the caller
// and the reply, so a reply that comes after the caller gave up (or never comes) is harmless: it
// lands in state nobody reads any more and is freed with the last holder.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/gui_thread.hpp"

namespace quorvel::desktop {

/// The reply a GUI job calls once with its answer; later calls are ignored.
template <class T>
using GuiReply = std::function<void(T)>;

/// Posts `job` to the GUI thread and waits at most `limit` for its reply. None when the time
/// passed, when there is no GUI, or when called on the GUI thread itself (it would wait for a
/// loop that cannot run while it waits). Never call it from a runtime worker: it blocks.
template <class T>
std::optional<T> ask_gui(std::function<void(GuiReply<T>)> job, std::chrono::milliseconds limit) {
  if (!gui_available() || on_gui_thread()) return std::nullopt;
  struct Waiting {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<T> answer;
    bool abandoned = false;
  };
  auto waiting = std::make_shared<Waiting>();
  GuiReply<T> reply = [waiting](T answer) {
    std::lock_guard lock(waiting->mutex);
    if (waiting->answer) return;
    waiting->answer.emplace(std::move(answer));
    waiting->answered.notify_all();
  };
  // A job that reaches the GUI thread after its caller gave up is not run: a clipboard write must
  // not land after the call has already been answered as failed.
  post_to_gui([job = std::move(job), reply = std::move(reply), waiting]() mutable {
    {
      std::lock_guard lock(waiting->mutex);
      if (waiting->abandoned) return;
    }
    job(std::move(reply));
  });
  std::unique_lock lock(waiting->mutex);
  waiting->answered.wait_for(lock, limit, [&] { return waiting->answer.has_value(); });
  if (!waiting->answer) waiting->abandoned = true;
  return std::move(waiting->answer);
}

}  // namespace quorvel::desktop
