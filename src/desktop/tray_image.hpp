#pragma once
// The tray icon's image: the embedded design rendered at 32 × 32 with straight (not
// premultiplied) alpha, in colour while the link is online and in grey otherwise.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

/// The design: an amber tile with rounded corners and a right-leaning near-black Q.
extern const std::string_view kTrayIconSvg;

inline constexpr int kTrayIconSize = 32;

/// Pixels in rows from the top, 4 bytes each: R, G, B, A with straight alpha.
struct TrayImage {
  int width = kTrayIconSize;
  int height = kTrayIconSize;
  std::vector<std::uint8_t> rgba;

  bool operator==(const TrayImage&) const = default;
};

using Rgba = std::array<std::uint8_t, 4>;

/// A premultiplied pixel with straight alpha: an opaque pixel stays as it is; otherwise each
/// colour c becomes c / (A / 255) + 0.5, cut to an integer and limited to 255 (fully transparent
/// gives 0, 0, 0, 0).
Rgba unpremultiply(Rgba premultiplied);

/// The grey of the offline icon: (g, g, g, 7 × ⌊A / 10⌋) with g = ⌊(3R + 6G + B) / 10⌋.
Rgba grey_pixel(Rgba straight);

/// The icon, rendered anew: colour when `active`, grey otherwise; none when the design cannot be
/// parsed or rendered.
std::optional<TrayImage> render_tray_icon(bool active);

/// The same from another SVG document (tests give a broken one).
std::optional<TrayImage> render_tray_icon_from(std::string_view svg, bool active);

}  // namespace quorvel::desktop
