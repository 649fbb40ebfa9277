#pragma once
// The start-up switches. Each is a whole argument compared byte for byte: no other letter case,
// no prefix, no "=value". Every other argument (--background from the autostart file included)
// is ignored.
#include <span>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view kUninstallSwitch = "--uninstall";
inline constexpr std::string_view kPortableSwitch = "--portable";
inline constexpr std::string_view kFirstRunSwitch = "--first-run";
/// Written into the autostart file; it has no effect.
inline constexpr std::string_view kBackgroundSwitch = "--background";

struct Switches {
  bool uninstall = false;
  bool portable = false;
  bool first_run = false;
  friend bool operator==(const Switches&, const Switches&) = default;
};

/// Looks at every argument, the program path in argv[0] included.
Switches parse_switches(std::span<const char* const> arguments);

}  // namespace quorvel::desktop
