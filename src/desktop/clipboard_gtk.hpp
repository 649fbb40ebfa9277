#pragma once
// The clipboard tools' clipboard: GTK's CLIPBOARD selection, used only on the GUI thread. Every
// operation is posted there and waited for with a time limit. Reading uses the request/callback
// form: the wait_for_* forms spin a nested main loop that would run tray clicks in the middle of
// a tool call. An owner that never answers makes the read fail with the "held by another party"
// text once the limit passes; GTK's own late callback is then ignored.
#include <chrono>
#include <string>
#include <string_view>

#include "tools/desktop_services.hpp"

namespace quorvel::desktop {

/// Puts `text` (UTF-8) on the CLIPBOARD selection as its only content and marks it storable, so
/// that the exit's gtk_clipboard_store hands it to a clipboard manager and the text outlives
/// Quorvel. Every text Quorvel puts on the clipboard goes through here. GUI thread only.
void put_text_on_clipboard(std::string_view text);

/// How long one clipboard operation may take, a slow owner's large transfer included.
inline constexpr std::chrono::milliseconds kClipboardLimit{10'000};

class ClipboardGtk final : public tools::Clipboard {
 public:
  explicit ClipboardGtk(std::chrono::milliseconds limit = kClipboardLimit) : limit_(limit) {}

  /// Without a display (init_gui found none) every operation is Unsupported.
  Expected<std::string, tools::ClipboardFailure> read_text() override;
  Expected<void, tools::ClipboardFailure> write_text(std::string_view text) override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace quorvel::desktop
