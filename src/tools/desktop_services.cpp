/*
 * Holds the process-wide clipboard and screen source behind one mutex, and turns clipboard
 * failures into text. Each setter moves a shared pointer into its slot under the lock, and each
 * getter returns a copy of it under the same lock. A caller therefore keeps the object it got even
 * after a later setter replaces or clears it.
 */
#include "tools/desktop_services.hpp"

#include <fmt/format.h>

#include <mutex>

namespace quorvel::tools {

namespace {

// One mutex guards both slots; each access holds it only for a pointer copy or move.
std::mutex g_mutex;
std::shared_ptr<Clipboard> g_clipboard;
std::shared_ptr<ScreenSource> g_screen;

}  // namespace

std::string ClipboardFailure::text() const {
  switch (kind) {
    case Kind::NoText:
      return "The clipboard contents were not available in the requested format or the clipboard is empty.";
    case Kind::Occupied: return "The native clipboard is not accessible due to being held by another party.";
    case Kind::Conversion:
      return "The image or the text that was about the be transferred to/from the clipboard could not be converted "
             "to the appropriate format.";
    case Kind::Unsupported: return "The selected clipboard is not supported with the current system configuration.";
    case Kind::Other: break;
  }
  // Other, and any value outside the listed kinds, falls through to the system's detail text.
  return fmt::format("Unknown error while interacting with the clipboard: {}", detail);
}

void set_clipboard(std::shared_ptr<Clipboard> clipboard) {
  std::lock_guard lock(g_mutex);
  g_clipboard = std::move(clipboard);
}

std::shared_ptr<Clipboard> installed_clipboard() {
  std::lock_guard lock(g_mutex);
  return g_clipboard;
}

void set_screen_source(std::shared_ptr<ScreenSource> screen) {
  std::lock_guard lock(g_mutex);
  g_screen = std::move(screen);
}

std::shared_ptr<ScreenSource> installed_screen_source() {
  std::lock_guard lock(g_mutex);
  return g_screen;
}

}  // namespace quorvel::tools
