/*
 * Scales RGBA images with a separable triangle filter and encodes them as PNG through stb.
 * resize_triangle checks both sizes, builds one table of source taps per axis with triangle_taps,
 * resamples every source row to the new width into 16-bit values with 8 bits of fraction, then
 * blends those rows down to the new height and rounds back to bytes. encode_png streams stb's
 * output into a string through append_bytes.
 */
#include "platform/image.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <stb_image_write.h>

namespace quorvel::platform {

namespace {

// A side up to a quarter of INT_MAX keeps width * 4, the row stride encode_png passes to stb as an
// int, from overflowing.
constexpr std::uint64_t kMaxSide = static_cast<std::uint64_t>(std::numeric_limits<int>::max() / 4);

bool fits(const RgbaImage& image) {
  // The pixel count is multiplied in 64 bits, so it cannot overflow for any pair of sides that
  // passed the checks before it.
  return image.width > 0 && image.height > 0 && image.width <= kMaxSide && image.height <= kMaxSide &&
         image.pixels.size() == std::uint64_t{image.width} * image.height * 4;
}

// The source pixels one output pixel averages, and their weights (summing to 1).
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// The triangle filter along one axis: its radius of one source pixel is widened by the reduction
// factor, so that each output pixel weighs every source pixel it covers; at the edges the weights
// that would fall outside are left out and the rest renormalised.
std::vector<Taps> triangle_taps(std::size_t source, std::size_t target) {
  const double scale = static_cast<double>(source) / static_cast<double>(target);
  // Example: source 100, target 10 gives scale and radius 10; output 0 is centred at 5 and spans
  // source pixels 0 to 14. When enlarging, the radius stays 1, so each output pixel blends its
  // nearest source pixels.
  const double radius = std::max(1.0, scale);
  std::vector<Taps> taps(target);
  for (std::size_t i = 0; i < target; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * scale;
    const auto low = static_cast<std::int64_t>(std::floor(centre - radius));
    const auto high = static_cast<std::int64_t>(std::ceil(centre + radius));
    const std::size_t first = static_cast<std::size_t>(std::max<std::int64_t>(low, 0));
    const std::size_t last = static_cast<std::size_t>(std::min<std::int64_t>(high, static_cast<std::int64_t>(source)));
    Taps& tap = taps[i];
    double total = 0;
    std::vector<double> weights;
    for (std::size_t j = first; j < last; ++j) {
      // Distance is measured in units of the widened radius, so the weight falls linearly to zero
      // at the radius.
      const double distance = std::abs((static_cast<double>(j) + 0.5 - centre) / radius);
      const double weight = std::max(0.0, 1.0 - distance);
      weights.push_back(weight);
      total += weight;
    }
    // Drop the zero weights at both ends.
    std::size_t begin = 0;
    std::size_t end = weights.size();
    while (begin < end && weights[begin] == 0.0) ++begin;
    while (end > begin && weights[end - 1] == 0.0) --end;
    if (begin == end || total <= 0) {
      // Cannot happen for source >= 1, but keep the nearest pixel rather than nothing.
      tap.first = std::min(static_cast<std::size_t>(centre), source - 1);
      tap.weights = {1.0F};
      continue;
    }
    // first + begin is the first pixel with a non-zero weight, matching the trimmed weights stored
    // next.
    tap.first = first + begin;
    for (std::size_t k = begin; k < end; ++k) tap.weights.push_back(static_cast<float>(weights[k] / total));
  }
  return taps;
}

std::uint16_t to_fixed(float value) {
  // Example: 255.0 becomes 65280.5 and truncates to 65280; the clamp catches float sums that land
  // just outside the range.
  return static_cast<std::uint16_t>(std::clamp(value * 256.0F + 0.5F, 0.0F, 65535.0F));
}

// Divides out the 8 fraction bits and rounds: 65280 gives 255.5, which the clamp holds at 255.
std::uint8_t to_byte(float fixed) { return static_cast<std::uint8_t>(std::clamp(fixed / 256.0F + 0.5F, 0.0F, 255.0F)); }

void append_bytes(void* context, void* data, int size) {
  // The callback stb calls for each chunk of the PNG; context is the string passed by encode_png.
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

Expected<RgbaImage, common::Error> resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (!fits(image) || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return unexpected(common::Error("the image size is out of range"));
  }
  const std::size_t source_width = image.width;
  const std::size_t source_height = image.height;
  const std::vector<Taps> across = triangle_taps(image.width, width);
  const std::vector<Taps> down = triangle_taps(image.height, height);

  // Rows first: every source row resampled to the new width, kept with 8 bits of fraction.
  std::vector<std::uint16_t> rows(std::size_t{width} * source_height * 4);
  for (std::size_t y = 0; y < source_height; ++y) {
    const std::uint8_t* in = image.pixels.data() + y * source_width * 4;
    std::uint16_t* out = rows.data() + y * std::size_t{width} * 4;
    for (std::size_t x = 0; x < width; ++x) {
      const Taps& taps = across[x];
      float sum[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const std::uint8_t* pixel = in + (taps.first + k) * 4;
        const float weight = taps.weights[k];
        for (int c = 0; c < 4; ++c) sum[c] += weight * pixel[c];
      }
      // Keeping the fraction here lets the column pass round only once, at the end.
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = to_fixed(sum[c]);
    }
  }
  // Then columns.
  RgbaImage scaled{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::vector<float> line(std::size_t{width} * 4);
  for (std::size_t y = 0; y < height; ++y) {
    const Taps& taps = down[y];
    std::fill(line.begin(), line.end(), 0.0F);
    for (std::size_t k = 0; k < taps.weights.size(); ++k) {
      // taps.first + k stays below source_height because these taps were built from image.height.
      const std::uint16_t* in = rows.data() + (taps.first + k) * std::size_t{width} * 4;
      const float weight = taps.weights[k];
      for (std::size_t i = 0; i < line.size(); ++i) line[i] += weight * in[i];
    }
    std::uint8_t* out = scaled.pixels.data() + y * std::size_t{width} * 4;
    for (std::size_t i = 0; i < line.size(); ++i) out[i] = to_byte(line[i]);
  }
  return scaled;
}

Expected<std::string, common::Error> encode_png(const RgbaImage& image) {
  if (!fits(image)) return unexpected(common::Error("the image size is out of range"));
  std::string png;
  // The reservation is only a starting guess; the string grows as stb appends.
  png.reserve(image.pixels.size() / 4);
  const int done =
      stbi_write_png_to_func(&append_bytes, &png, static_cast<int>(image.width), static_cast<int>(image.height), 4,
                             image.pixels.data(), static_cast<int>(image.width * 4));
  // stb reports failure by returning 0.
  if (done == 0) return unexpected(common::Error("the PNG encoder failed"));
  return png;
}

}  // namespace quorvel::platform
