#pragma once
// The shells a command line can run in, and how each is started. On Linux `sh` is the default;
// `powershell` means PowerShell 7 (`pwsh`) and `cmd` names the bare "cmd.exe", which fails
// honestly where it is not installed: one shell is never quietly swapped for another.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_policy.hpp"
#include "tools/args.hpp"

namespace quorvel::tools::process {

enum class ShellKind : std::uint8_t { Powershell = 0, Cmd = 1, Sh = 2 };

/// Prepended to a PowerShell command: no progress bars, UTF-8 output without a byte-order mark.
inline constexpr std::string_view kPowershellPrelude =
    "$ProgressPreference = 'SilentlyContinue'; [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";

/// The PowerShell program: `pwsh` found in PATH on first use, else the bare name "pwsh". Kept
/// for the life of the process; concurrent first uses wait for one lookup.
std::filesystem::path locate_powershell();
/// The POSIX shell: `sh` found in PATH on first use, else `bash`, else the bare name "sh". Kept
/// for the life of the process.
std::filesystem::path locate_posix_shell();
/// Empties both cells, so that the next use looks again (tests change PATH between cases).
void forget_located_shells();

/// How the command policy reads a line for `shell`: the shell's own reading when the call names
/// it, both readings when it does not (the riskier counts).
policy::CommandShell command_shell(std::optional<ShellKind> shell);

/// A program and its arguments.
struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};

/// How `command` runs in `shell`: `pwsh -NoLogo -NoProfile -NonInteractive -Command <prelude
/// command>`, `cmd.exe /D /C <command>` or `sh -c <command>`. The command is always one argument.
ShellCommand shell_command(ShellKind shell, std::string_view command);

}  // namespace quorvel::tools::process

namespace quorvel::tools {

template <>
struct EnumSpec<process::ShellKind> {
  static constexpr std::string_view name = "ShellKind";
  static constexpr std::string_view description = "The shell a command runs in.";
  static constexpr std::array values = {
      EnumValue<process::ShellKind>{process::ShellKind::Powershell, "powershell",
                                    "PowerShell 7 (`pwsh`) when installed, otherwise Windows PowerShell."},
      EnumValue<process::ShellKind>{process::ShellKind::Cmd, "cmd", "The Windows command prompt."},
      EnumValue<process::ShellKind>{process::ShellKind::Sh, "sh",
                                    "A POSIX shell (`sh`, or `bash` from Git for Windows / WSL)."},
  };
};

}  // namespace quorvel::tools
