#pragma once
// What kind of program a terminal session runs, which decides how typed input is authorised.
#include <cstdint>
#include <string_view>

namespace quorvel::tools::process {

enum class SessionKind : std::uint8_t {
  InteractiveShell = 0,  // no command: the user's shell, reading command lines
  ShellOrRepl = 1,       // a known shell or REPL: whatever is typed can run anything
  OtherProgram = 2,
};

/// The kind of a session started with `command` (already trimmed; empty for an interactive
/// shell): a known shell or REPL when the file stem of its first word, lower-cased, is one of
/// the known names ("python", "bash", "psql", ...), else another program.
SessionKind session_kind_of(std::string_view command);

}  // namespace quorvel::tools::process
