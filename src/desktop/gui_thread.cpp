#include "desktop/gui_thread.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace quorvel::desktop {

namespace {

std::once_flag g_init_once;
std::atomic<bool> g_available{false};
std::thread::id g_gui_thread;
std::atomic<bool> g_gui_thread_set{false};

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean keep_waking(gpointer) { return G_SOURCE_CONTINUE; }

gboolean set_flag(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool init_gui() {
  std::call_once(g_init_once, [] {
    g_gui_thread = std::this_thread::get_id();
    g_gui_thread_set.store(true, std::memory_order_release);
    g_available.store(gtk_init_check(nullptr, nullptr) != FALSE, std::memory_order_release);
  });
  return g_available.load(std::memory_order_acquire);
}

bool gui_available() { return g_available.load(std::memory_order_acquire); }

bool on_gui_thread() {
  return g_gui_thread_set.load(std::memory_order_acquire) && g_gui_thread == std::this_thread::get_id();
}

void post_to_gui(std::function<void()> job) {
  // An idle source on the default context, never g_main_context_invoke: the latter runs the job
  // on the calling thread whenever nobody iterates the context at that moment.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_job, new std::function<void()>(std::move(job)), &delete_job);
}

void run_gui_for(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  if (!gui_available() || !on_gui_thread()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return;
  }
  bool expired = false;
  const guint timer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()), &set_flag, &expired, nullptr);
  // `done` may turn true on another thread, which does not wake the loop: look again now and then.
  const guint poll = g_timeout_add_full(G_PRIORITY_DEFAULT, 50, &keep_waking, nullptr, nullptr);
  while (!expired && !done()) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(poll);
  if (!expired) g_source_remove(timer);
}

}  // namespace quorvel::desktop
