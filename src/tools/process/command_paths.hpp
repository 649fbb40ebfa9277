#pragma once
// The paths a command line names: a read-class command in the workspace may still read
// `~/.ssh/id_ed25519`, and a write-class one may copy into `~/.config/autostart/`. A command that
// names a path outside every workspace root therefore counts as a command outside the workspace.
// The words are the ones the command policy judged: a POSIX line is read by the policy's own
// POSIX reader, so the rule sees what the shell runs. What only running the shell could tell
// (where `$PWD/..` points, what `.?/x` or `{a,b}` expands to) counts as outside: when unsure, ask.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_policy.hpp"

namespace quorvel::tools::process {

/// One word, or part of a word, that can name a path able to leave the working folder.
struct PathWord {
  /// The path as the command passes it: absolute, starting with '~', or holding a `..`
  /// component. A file-name pattern is resolved as written, its pattern components taken as
  /// names (links that a pattern would match are not followed).
  std::string path;
  /// Where the word points cannot be known from the text: it expands a variable (`$HOME/x`,
  /// `"${OLDPWD}"/x`), a brace list, a special parameter next to a path, or a pattern with a
  /// component that can match `..` (`.?`, `.*`). Such a word counts as outside.
  bool unknowable = false;

  friend bool operator==(const PathWord&, const PathWord&) = default;
};

/// The path words of a command line, or nothing when the line cannot be read (the caller then
/// counts it as outside). Looked at: every word of every command, the operands of input
/// redirections, the text after the first '=' of a word (`NAME=value`, `--file=value`), and the
/// value glued to a short option (`-t/x`, `-C../x`, `-xvf/x`). Not looked at: the operands of
/// output redirections (writing to a file is class High already, and `2>/dev/null` is harmless)
/// and here-documents. A POSIX or unknown shell's line is read as a POSIX shell reads it; a
/// PowerShell or cmd line by the policy's plain reading, where '\' also separates folders and
/// `-Name:value` glues a value. File-name patterns count with the leading-dot rule the shells
/// apply: `*` never matches `..`, while `.*` and `.?` can. Pure: reads nothing from disk.
std::optional<std::vector<PathWord>> path_words(std::string_view command,
                                                policy::CommandShell shell = policy::CommandShell::Unknown);

/// Whether a path word lies outside every root once resolved: relative words against `cwd`,
/// `~` and `~/...` against `home`, `~name` against that user's home (unknown users count as
/// outside); links followed as far as the path exists. Reads metadata: call it off the runtime.
bool path_word_outside(const std::string& word, const std::filesystem::path& cwd,
                       const std::vector<std::filesystem::path>& roots,
                       const std::optional<std::filesystem::path>& home);

/// Whether any path word of the command lies outside every root, or the line cannot be read.
bool names_path_outside(std::string_view command, policy::CommandShell shell, const std::filesystem::path& cwd,
                        const std::vector<std::filesystem::path>& roots,
                        const std::optional<std::filesystem::path>& home);

}  // namespace quorvel::tools::process
