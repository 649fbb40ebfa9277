#include "desktop/open_boxes.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::desktop {

namespace {

std::mutex g_mutex;
std::map<unsigned long, std::function<void()>> g_open;  // by id, in the order opened
unsigned long g_next_id = 0;
std::atomic<bool> g_closed_for_exit{false};

}  // namespace

OpenBox::OpenBox(std::function<void()> close) {
  std::lock_guard lock(g_mutex);
  id_ = ++g_next_id;
  g_open.emplace(id_, std::move(close));
}

OpenBox::~OpenBox() {
  std::lock_guard lock(g_mutex);
  g_open.erase(id_);
}

void close_boxes_for_exit() {
  g_closed_for_exit.store(true, std::memory_order_release);
  // Newest first, so that nested modal loops unwind from the top. Closing a box may end its
  // OpenBox (an approval box forgets itself when answered), so each is looked up afresh and
  // called without the lock.
  std::vector<unsigned long> ids;
  {
    std::lock_guard lock(g_mutex);
    for (const auto& [id, close] : g_open) ids.push_back(id);
  }
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    std::function<void()> close;
    {
      std::lock_guard lock(g_mutex);
      const auto found = g_open.find(*id);
      if (found == g_open.end()) continue;
      close = found->second;
    }
    close();
  }
}

bool boxes_closed_for_exit() { return g_closed_for_exit.load(std::memory_order_acquire); }

}  // namespace quorvel::desktop
