#include "tools/process/session_kind.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "common/utf.hpp"

namespace quorvel::tools::process {

namespace {

// The shells and REPLs of the catalogue, plus the POSIX shells a Linux system has under other
// names (dash, ksh, mksh, csh, tcsh): typing into any of them runs commands.
constexpr std::array<std::string_view, 28> kShellsAndRepls = {
    "r",       "sh",      "py",         "cmd",  "zsh",  "bun",  "irb",  "php",   "lua",   "pwsh",
    "bash",    "fish",    "node",       "deno", "ruby", "ghci", "psql", "mysql", "julia", "python",
    "python3", "sqlite3", "powershell", "dash", "ksh",  "mksh", "csh",  "tcsh",
};

// The first word of the command, split at Unicode White_Space.
std::string_view first_word(std::string_view command) {
  std::size_t at = 0;
  while (at < command.size()) {
    const common::Utf8Step step = common::decode_utf8_step(command, at);
    if (step.valid && common::is_white_space(step.scalar)) break;
    at += step.length;
  }
  return command.substr(0, at);
}

}  // namespace

SessionKind session_kind_of(std::string_view command) {
  if (command.empty()) return SessionKind::InteractiveShell;
  const std::string_view word = first_word(command);
  // The final path component; both separators count, as paths do everywhere in the tools.
  const std::size_t cut = word.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? word : word.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return SessionKind::OtherProgram;
  // The stem: up to the last dot, unless the only dot is the first character.
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  std::string lower(stem);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(kShellsAndRepls.begin(), kShellsAndRepls.end(), lower) != kShellsAndRepls.end()
             ? SessionKind::ShellOrRepl
             : SessionKind::OtherProgram;
}

}  // namespace quorvel::tools::process
