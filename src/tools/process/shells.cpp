/*
 * Finds the PowerShell and POSIX shell programs on first use and keeps both in one function-local
 * static under a single mutex, until forget_located_shells clears them. shell_command and
 * command_shell map a ShellKind to its launch arguments or to its policy reading, with Sh as the
 * fallthrough.
 */
#include "tools/process/shells.hpp"

#include <mutex>
#include <optional>

#include "platform/find_in_path.hpp"

namespace quorvel::tools::process {

namespace {

struct ShellCells {
  std::mutex mutex;
  std::optional<std::filesystem::path> powershell;
  std::optional<std::filesystem::path> posix_shell;
};

ShellCells& cells() {
  static ShellCells instance;
  return instance;
}

}  // namespace

std::filesystem::path locate_powershell() {
  auto& all = cells();
  std::lock_guard lock(all.mutex);
  // A failed lookup keeps the bare name, so later calls do not search PATH again until the cells
  // are forgotten.
  if (!all.powershell) all.powershell = platform::find_in_path("pwsh").value_or("pwsh");
  return *all.powershell;
}

std::filesystem::path locate_posix_shell() {
  auto& all = cells();
  std::lock_guard lock(all.mutex);
  if (!all.posix_shell) {
    auto found = platform::find_in_path("sh");
    if (!found) found = platform::find_in_path("bash");
    all.posix_shell = found.value_or("sh");
  }
  return *all.posix_shell;
}

void forget_located_shells() {
  auto& all = cells();
  std::lock_guard lock(all.mutex);
  all.powershell.reset();
  all.posix_shell.reset();
}

ShellCommand shell_command(ShellKind shell, std::string_view command) {
  switch (shell) {
    case ShellKind::Powershell:
      return {locate_powershell().native(),
              {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
               std::string(kPowershellPrelude) + std::string(command)}};
    case ShellKind::Cmd: return {"cmd.exe", {"/D", "/C", std::string(command)}};
    case ShellKind::Sh: break;
  }
  return {locate_posix_shell().native(), {"-c", std::string(command)}};
}

policy::CommandShell command_shell(std::optional<ShellKind> shell) {
  if (!shell) return policy::CommandShell::Unknown;
  // Powershell and Cmd share one policy reading; only Sh gets the POSIX one.
  return *shell == ShellKind::Sh ? policy::CommandShell::Posix : policy::CommandShell::PowerShellOrCmd;
}

}  // namespace quorvel::tools::process
