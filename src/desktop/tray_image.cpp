/*
 * Renders the embedded SVG design with librsvg onto a 32 × 32 Cairo ARGB surface, then walks the
 * surface pixel by pixel. Each premultiplied native-endian word becomes straight-alpha R, G, B, A
 * bytes, and for the inactive icon a grey pixel. unpremultiply and grey_pixel are the per-pixel
 * steps that render_tray_icon_from applies in that order; render_tray_icon just passes it the
 * built-in design.
 */
#include "desktop/tray_image.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cstring>

namespace quorvel::desktop {

// Under 300 bytes: a 64-unit tile with corner radius 15, and the letter as one outline (the counter wound the other
// way) (ring and tail) leaning right.
const std::string_view kTrayIconSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" aria-label="Quorvel">)"
    R"(<rect width="64" height="64" rx="15" fill="#FFB224"/>)"
    R"(<path fill="#111317" d="M34 15c9 0 14 7 12 16-1 6-5 10-9 12l4 6h-7l-3-5)"
    R"(c-10 0-15-7-13-16 2-8 8-13 16-13zm-1 6c-5 0-8 4-9 9s1 9 6 9 8-4 9-9-1-9-6-9z"/></svg>)";

Rgba unpremultiply(Rgba p) {
  const int alpha = p[3];
  if (alpha == 255) return p;
  // A fully transparent pixel would divide by zero, so it is returned as all zeros.
  if (alpha == 0) return {0, 0, 0, 0};
  Rgba straight{};
  for (int i = 0; i < 3; ++i) {
    // Example: red 64 premultiplied at alpha 128 gives 64 / (128 / 255) + 0.5 = 128. The clamp
    // catches a colour larger than its alpha, which would go past 255.
    const double value = static_cast<double>(p[i]) / (static_cast<double>(alpha) / 255.0) + 0.5;
    straight[i] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(value), 0, 255));
  }
  straight[3] = p[3];
  return straight;
}

Rgba grey_pixel(Rgba p) {
  const auto g = static_cast<std::uint8_t>((3 * p[0] + 6 * p[1] + p[2]) / 10);
  // Alpha is cut to tens before scaling, so A = 255 gives 7 × 25 = 175 and the offline icon is
  // also fainter. Opaque white gives g = 2550 / 10 = 255.
  return {g, g, g, static_cast<std::uint8_t>(7 * (p[3] / 10))};
}

std::optional<TrayImage> render_tray_icon_from(std::string_view svg, bool active) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (handle == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  gdouble width = 0;
  gdouble height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || width <= 0 || height <= 0) {
    // No width and height of its own: the view box gives the design's size.
    RsvgRectangle viewbox{};
    gboolean has_viewbox = FALSE;
    rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &has_viewbox, &viewbox);
    width = has_viewbox ? viewbox.width : 0;
  }
  // With neither a pixel size nor a view box there is nothing to scale from, so there is no image.
  if (width <= 0) {
    g_object_unref(handle);
    return std::nullopt;
  }

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTrayIconSize, kTrayIconSize);
  cairo_t* cr = cairo_create(surface);
  // A design 64 units wide gives scale 32 / 64 = 0.5, so its whole width fits the surface.
  const double scale = kTrayIconSize / width;
  cairo_scale(cr, scale, scale);
  const RsvgRectangle viewport{0, 0, width, width};
  const bool rendered = rsvg_handle_render_document(handle, cr, &viewport, &error) != FALSE;
  if (error != nullptr) g_error_free(error);
  cairo_destroy(cr);
  g_object_unref(handle);
  // A failed render or a surface in an error state gives no image rather than a blank or partial
  // one.
  if (!rendered || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }

  // Cairo keeps each pixel as a native-endian 32-bit ARGB word, premultiplied.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  TrayImage image;
  image.rgba.reserve(static_cast<std::size_t>(kTrayIconSize * kTrayIconSize * 4));
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      std::uint32_t word = 0;
      std::memcpy(&word, data + y * stride + x * 4, sizeof word);
      // Alpha sits in the top byte, then red, green and blue, so the shifts pick R, G, B, A in
      // that order before unpremultiplying.
      Rgba pixel = unpremultiply({static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                                  static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 24)});
      if (!active) pixel = grey_pixel(pixel);
      image.rgba.insert(image.rgba.end(), pixel.begin(), pixel.end());
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

std::optional<TrayImage> render_tray_icon(bool active) { return render_tray_icon_from(kTrayIconSvg, active); }

}  // namespace quorvel::desktop
