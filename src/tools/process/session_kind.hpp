#pragma once
// What kind of program a terminal session runs, which decides how typed input is authorised.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::tools::process {

enum class SessionKind : std::uint8_t {
  InteractiveShell = 0,  // no command: the user's shell, reading command lines
  ShellOrRepl = 1,       // a known shell or REPL: whatever is typed can run anything
  OtherProgram = 2,
};

/// Where a session's program is found: the folder it starts in (a word with a '/' is taken from
/// there) and the PATH it starts with (a bare name is looked up there). An empty folder: the
/// program is judged by its name alone.
struct ProgramPlace {
  std::filesystem::path folder;
  std::string path_value;
};

/// The kind of a session started with `command` (already trimmed; empty for an interactive
/// shell). The session runs the command through a POSIX shell, so the program is read the way
/// that shell reads it: the policy's POSIX reader removes quotes and backslashes and passes
/// leading assignments; known wrappers (`env`, `exec`, `command`, `nohup`, `nice`, `stdbuf`,
/// `timeout`, `setsid`, ...) and their own options are passed; the program is the base name of
/// the word left. A shell or REPL ("python", "bash", "psql", ...: the file stem, lower-cased) in
/// any command of the line gives a shell or REPL, as does an argument that is exactly such a
/// name (`uv run python`), and so does a program word that cannot be told (a line the reader
/// cannot follow, a word that expands a variable or a pattern, a wrapper option not known here,
/// a runner such as `sudo` or `xargs` whose options are not followed, a compound command). The first word as written,
/// with '\' also a separator, is looked at as well: either reading naming a shell or REPL is enough.
/// With a `place`, each program is also found as the system will find it (PATH, the folder, every
/// link followed), and a file that is a shell, a REPL or a runner gives a shell or REPL too.
/// `eval`, `source` and `.` run a command string or file: cannot be told. Reads the file system.
SessionKind session_kind_of(std::string_view command, const ProgramPlace& place = {});

}  // namespace quorvel::tools::process
