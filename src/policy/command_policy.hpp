#pragma once
// The command policy: reads a command line written for PowerShell, cmd or a POSIX shell and gives
// it a class (the risk of running it) and a one-line reason for the user. A pure function of the
// text: it runs nothing and looks nothing up on disk.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

/// The shell that will run a line, as far as the caller knows it.
enum class CommandShell : std::uint8_t {
  /// Any of them: the line gets the riskier of the two readings.
  Unknown,
  /// sh, bash, dash: the POSIX reading alone.
  Posix,
  /// PowerShell or cmd: the plain reading alone (program names compare without letter case).
  PowerShellOrCmd,
};

/// Classifies a command line. Never fails and never throws on any input, invalid UTF-8
/// included: whatever it cannot read as a known, harmless form is class High with a reason.
/// The whole-line checks (command substitution, encoded commands, dynamic code) apply whatever
/// the shell.
CommandVerdict classify_command(std::string_view line, CommandShell shell = CommandShell::Unknown);

/// One git command of a line: the folders it is pointed at with -C, in order (each relative to
/// the one before), and the subcommand git runs, read as git reads its options (`version` for
/// `git -v`); empty when git runs none or stops at an option it does not know.
struct GitInvocation {
  std::vector<std::string> folders;
  std::string subcommand;

  friend bool operator==(const GitInvocation&, const GitInvocation&) = default;
};

/// The git commands of a line, as the readings of `shell` find them (both readings' for an
/// unknown shell): a program named `git` (any letter case and ending in the plain reading) or
/// the system's git by its path. Lets the caller look at the repository each one works in.
std::vector<GitInvocation> git_invocations(std::string_view line, CommandShell shell = CommandShell::Unknown);

/// For test failure messages.
std::ostream& operator<<(std::ostream& out, const CommandVerdict& verdict);

}  // namespace quorvel::policy
