#pragma once
// What the desktop-facing tools need of the user's screen and clipboard, declared here and
// implemented by the desktop (X11 and GTK), which installs its implementations once at start-up,
// before the registry is built. Tests install doubles. With nothing installed the tools answer
// as on a computer without a display: the clipboard is "not supported" and capture fails.
//
// Every operation blocks: the tools call them from their blocking work, never on a runtime worker.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "platform/image.hpp"

namespace quorvel::tools {

/// The clipboard's failures, each with the text the assistant reads after the tool's prefix.
struct ClipboardFailure {
  enum class Kind { NoText, Occupied, Conversion, Unsupported, Other };
  Kind kind = Kind::Other;
  /// For Other: the system's description.
  std::string detail;

  std::string text() const;
};

/// The user's clipboard, plain Unicode text only.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  /// The clipboard's text as UTF-8; NoText when it is empty or holds only other formats.
  virtual Expected<std::string, ClipboardFailure> read_text() = 0;
  /// Replaces whatever the clipboard holds with exactly `text`.
  virtual Expected<void, ClipboardFailure> write_text(std::string_view text) = 0;
};

/// One display as the system lists it: its area in physical pixels, and whether it reports
/// itself as the primary display (none when that cannot be read).
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<bool> primary;
};

/// The displays and their pictures. Failures are plain texts ("screen capture failed: {}").
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  /// The displays in the system's order, read afresh; a display's index is its position.
  virtual Expected<std::vector<Monitor>, std::string> list_monitors() = 0;
  /// The picture of `monitor`'s whole area.
  virtual Expected<platform::RgbaImage, std::string> capture(const Monitor& monitor) = 0;
};

/// Installs the process's clipboard (null removes it). Safe from any thread; a call already
/// running keeps the one it started with.
void set_clipboard(std::shared_ptr<Clipboard> clipboard);
/// The installed clipboard, or null.
std::shared_ptr<Clipboard> installed_clipboard();

/// Installs the process's screen source (null removes it), likewise.
void set_screen_source(std::shared_ptr<ScreenSource> screen);
/// The installed screen source, or null.
std::shared_ptr<ScreenSource> installed_screen_source();

}  // namespace quorvel::tools
