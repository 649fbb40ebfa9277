#pragma once
// RGBA pictures: scaling down with a triangle filter, and PNG encoding (stb).
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::platform {

/// 8-bit RGBA pixels, row by row from the top, 4 × width bytes a row.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

/// `image` resampled to `width` × `height` with the triangle (linear) filter, widened by the
/// reduction factor so that every output pixel averages all the source pixels it covers. Rows
/// first, then columns; edges clamp.
Expected<RgbaImage, common::Error> resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

/// The PNG file of `image`: colour type RGBA, 8 bits a channel, not interlaced.
Expected<std::string, common::Error> encode_png(const RgbaImage& image);

}  // namespace quorvel::platform
