// The tray icon's pixels: straight alpha, the grey rule and the rendered design at 32 × 32.
#include <gtest/gtest.h>

#include "desktop/tray_image.hpp"

namespace quorvel::desktop {
namespace {

// Reads one pixel as Rgba from rows packed four bytes per pixel with no padding, so pixel (3, 16)
// of a 32-wide image starts at byte (16 * 32 + 3) * 4 = 2060.
Rgba at(const TrayImage& image, int x, int y) {
  const auto i = static_cast<std::size_t>((y * image.width + x) * 4);
  return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

TEST(TrayIconPixels, UnpremultiplyAndGrey) {
  struct Row {
    const char* name;
    Rgba premultiplied;
    Rgba straight;
    Rgba grey;
  };
  // The straight values follow colour * 255 / alpha, rounded and limited to 255: the rounding case
  // gives 1 * 255 / 3 = 85, and the last row gives 200 * 255 / 100 = 510, held at 255; a fully
  // transparent pixel stays all zero in both forms.
  const std::vector<Row> rows = {
      {"opaque amber", {255, 178, 36, 255}, {255, 178, 36, 255}, {186, 186, 186, 175}},
      {"opaque near black", {17, 19, 23, 255}, {17, 19, 23, 255}, {18, 18, 18, 175}},
      {"transparent", {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"half-covered amber", {128, 89, 18, 128}, {255, 177, 36, 128}, {186, 186, 186, 84}},
      {"a rounding case", {1, 0, 0, 3}, {85, 0, 0, 3}, {25, 25, 25, 0}},
      {"colour above alpha is limited", {200, 0, 0, 100}, {255, 0, 0, 100}, {76, 76, 76, 70}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both checks run for every row, and SCOPED_TRACE names the row that fails.
    EXPECT_EQ(unpremultiply(row.premultiplied), row.straight);
    EXPECT_EQ(grey_pixel(row.straight), row.grey);
  }
}

TEST(TrayIconPixels, RenderedDesignInColourAndGrey) {
  // The embedded design is checked as text first (short, a 64 × 64 viewBox, its label) before any
  // pixels are compared.
  EXPECT_LT(kTrayIconSvg.size(), 300u);
  EXPECT_NE(kTrayIconSvg.find(R"(viewBox="0 0 64 64")"), std::string_view::npos);
  EXPECT_NE(kTrayIconSvg.find(R"(aria-label="Quorvel")"), std::string_view::npos);

  const auto colour = render_tray_icon(true);
  const auto grey = render_tray_icon(false);
  ASSERT_TRUE(colour);
  ASSERT_TRUE(grey);
  ASSERT_EQ(colour->width, 32);
  ASSERT_EQ(colour->height, 32);
  ASSERT_EQ(colour->rgba.size(), 32u * 32u * 4u);

  struct Row {
    const char* name;
    int x, y;
    Rgba colour;
    Rgba grey;
  };
  // Sample points in the 32 × 32 render: (0, 0) is transparent because the tile's rounded corner
  // leaves it uncovered, and (16, 15) lies inside the letter's counter, so it shows the tile's
  // amber again.
  const std::vector<Row> rows = {
      {"corner outside the rounded tile", 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"tile, left of the letter", 3, 16, {255, 178, 36, 255}, {186, 186, 186, 175}},
      {"tile, middle of the top edge", 16, 1, {255, 178, 36, 255}, {186, 186, 186, 175}},
      {"the letter's left stroke", 9, 15, {17, 19, 23, 255}, {18, 18, 18, 175}},
      {"inside the letter's counter", 16, 15, {255, 178, 36, 255}, {186, 186, 186, 175}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(at(*colour, row.x, row.y), row.colour);
    EXPECT_EQ(at(*grey, row.x, row.y), row.grey);
  }
  // Every pixel of the grey icon is the grey of the colour one, and rendering again gives the same.
  for (int y = 0; y < 32; ++y) {
    // ASSERT stops at the first pixel that differs and prints its coordinates, instead of
    // reporting up to 1024 failures.
    for (int x = 0; x < 32; ++x) ASSERT_EQ(at(*grey, x, y), grey_pixel(at(*colour, x, y))) << x << "," << y;
  }
  // A second render must equal the first as a whole value, so rendering gives the same pixels each
  // time.
  EXPECT_EQ(render_tray_icon(true), colour);
}

// Cut-off markup, plain text and an empty string each give no icon rather than an image.
TEST(TrayIconPixels, ADesignThatCannotBeParsedGivesNoIcon) {
  EXPECT_FALSE(render_tray_icon_from("<svg", true));
  EXPECT_FALSE(render_tray_icon_from("not an image at all", false));
  EXPECT_FALSE(render_tray_icon_from("", true));
}

}  // namespace
}  // namespace quorvel::desktop
