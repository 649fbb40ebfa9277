/*
 * Finds the start-up switches by scanning every argument for an exact match; a switch counts as
 * set if it appears anywhere, once or several times.
 */
#include "desktop/switches.hpp"

namespace quorvel::desktop {

Switches parse_switches(std::span<const char* const> arguments) {
  Switches found;
  for (const char* argument : arguments) {
    if (argument == nullptr) continue;
    const std::string_view text(argument);
    found.uninstall = found.uninstall || text == kUninstallSwitch;
    found.portable = found.portable || text == kPortableSwitch;
    found.first_run = found.first_run || text == kFirstRunSwitch;
  }
  return found;
}

}  // namespace quorvel::desktop
