#pragma once
// The command policy: reads a command line written for PowerShell, cmd or a POSIX shell and gives
// it a class (the risk of running it) and a one-line reason for the user. A pure function of the
// text: it runs nothing and looks nothing up on disk.
#include <ostream>
#include <string>
#include <string_view>

#include "policy/risk.hpp"

namespace quorvel::policy {

/// What the command policy made of one command line.
struct CommandVerdict {
  /// Shown to the user in the approval summary.
  std::string reason;
  /// Read (0), Write (1) or High (2). Named with a trailing underscore because `class` is a
  /// keyword.
  Risk class_ = Risk::Read;

  friend bool operator==(const CommandVerdict&, const CommandVerdict&) = default;
};

/// Classifies a command line. Never fails and never throws on any input, invalid UTF-8
/// included: whatever it cannot read as a known, harmless form is class High with a reason.
CommandVerdict classify_command(std::string_view line);

/// For test failure messages.
std::ostream& operator<<(std::ostream& out, const CommandVerdict& verdict);

}  // namespace quorvel::policy
