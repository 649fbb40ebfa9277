#pragma once
// The paths a command line names: a read-class command in the workspace may still read
// `~/.ssh/id_ed25519`, and a write-class one may copy into `~/.config/autostart/`. A command that
// names a path outside every workspace root therefore counts as a command outside the workspace.
// The words are the ones the command policy judged: a POSIX line is read by the policy's own
// POSIX reader, so the rule sees what the shell runs, and every word is resolved the way the
// system resolves it (a link in the workspace may point anywhere). What only running the shell
// could tell (where `$PWD/..` points, what `.?/x` or `{a,b}` expands to, which names a program
// reads from its input) counts as outside: when unsure, ask.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_policy.hpp"

namespace quorvel::tools::process {

/// One word, or part of a word, that may name a path.
struct PathWord {
  /// The text as the command passes it: relative to the working folder, absolute, or starting
  /// with '~'.
  std::string path;
  /// Where the word points cannot be known from the text: it expands a variable (`$HOME/x`,
  /// `"${OLDPWD}"/x`), a brace list, a special parameter next to a path, a pattern with a
  /// component that can match `..` (`.?`, `.*`, `.[[:punct:]]`) or a bracket that cannot be read,
  /// a PowerShell provider path (`FileSystem::/x`), or it is the program of a command that takes
  /// the names of its files from input (`sort --files0-from=-`). Such a word counts as outside.
  bool unknowable = false;
  /// Where in `path` the file-name pattern characters stand; empty for a literal word.
  std::vector<std::size_t> pattern_at;

  friend bool operator==(const PathWord&, const PathWord&) = default;
};

/// The words of a command line that may name paths, or nothing when the line cannot be read
/// (the caller then counts it as outside). Looked at: every word of every command, the operands
/// of input redirections, the text after the first '=' of a word (`NAME=value`, `--file=value`),
/// and the value glued to a short option (`-t/x`, `-C../x`, `-xvf/x`). Not looked at: the
/// operands of output redirections (writing to a file is class High already, and `2>/dev/null`
/// is harmless) and here-documents. A POSIX or unknown shell's line is read as a POSIX shell
/// reads it; a PowerShell or cmd line by the policy's plain reading, where '\' also separates
/// folders, `-Name:value` glues a value and each element of a comma list is a word. Bracket
/// expressions are read as POSIX reads them. Pure: reads nothing from disk.
std::optional<std::vector<PathWord>> path_words(std::string_view command,
                                                policy::CommandShell shell = policy::CommandShell::Unknown);

/// Whether a path word lies outside every root once resolved as the system resolves it: relative
/// words against `cwd`, `~` and `~/...` against `home`, `~name` against that user's home (unknown
/// users count as outside), every link followed (a dangling one to where it points). A pattern
/// resolves through its literal leading components; below them, every entry a pattern component
/// can match that is a link, or a folder a later component reaches into, is resolved in turn.
/// What cannot be resolved (a link loop, a folder that cannot be read, too many entries) counts
/// as outside. Reads metadata: call it off the runtime.
bool path_word_outside(const PathWord& word, const std::filesystem::path& cwd,
                       const std::vector<std::filesystem::path>& roots,
                       const std::optional<std::filesystem::path>& home);

/// Whether any path word of the command lies outside every root, or the line cannot be read.
bool names_path_outside(std::string_view command, policy::CommandShell shell, const std::filesystem::path& cwd,
                        const std::vector<std::filesystem::path>& roots,
                        const std::optional<std::filesystem::path>& home);

}  // namespace quorvel::tools::process
