#pragma once
// Standard base64 (RFC 4648 alphabet, with padding, no line breaks): signatures and keys on the
// wire, images in tool results.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::common {

std::string base64(std::string_view bytes);

inline std::string base64(std::span<const std::uint8_t> bytes) {
  return base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quorvel::common
