#pragma once
// What the program says about itself: its name, its version (the one build constant, from the
// project's version in CMakeLists.txt) and the platform it names in the hello and at pairing.
#include <string_view>

namespace quorvel::common {

inline constexpr std::string_view kProductName = "Quorvel";
inline constexpr std::string_view kProductVersion = QUORVEL_VERSION;
/// Sent as "platform" in the relay hello and in the pairing start request.
inline constexpr std::string_view kPlatformName = "linux";

}  // namespace quorvel::common
