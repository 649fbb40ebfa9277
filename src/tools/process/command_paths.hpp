#pragma once
// The paths a command line names: a read-class command in the workspace may still read
// `~/.ssh/id_ed25519`, and a write-class one may copy into `~/.config/autostart/`. A command that
// names a path outside every workspace root therefore counts as a command outside the workspace.
// The scan reads words as a POSIX shell does; it does not expand variables or globs, so it is a
// guard against the plain forms, not a proof about what the command touches.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tools::process {

/// The words of a command line, and the operands of its input redirections, that name a path
/// able to leave the working folder: absolute (starting with '/'), starting with '~', or holding
/// a `..` component. Words are read as a POSIX shell reads them (quotes removed, a backslash
/// quotes the next character), and ';', '&', '|', '<', '>', '(', ')' and '`' end a word. The
/// operand of an output redirection is not looked at (the command policy classes writing to a
/// file high, and `2>/dev/null` is harmless), nor a here-document delimiter.
/// In a word holding '=' (`NAME=value`, `--file=value`) the text after the first '=' is looked
/// at too. Pure: reads nothing from disk.
std::vector<std::string> path_words(std::string_view command);

/// Whether a path word lies outside every root once resolved: relative words against `cwd`,
/// `~` and `~/...` against `home`, `~name` against that user's home (unknown users count as
/// outside); links followed as far as the path exists. Reads metadata: call it off the runtime.
bool path_word_outside(const std::string& word, const std::filesystem::path& cwd,
                       const std::vector<std::filesystem::path>& roots,
                       const std::optional<std::filesystem::path>& home);

/// Whether any path word of the command lies outside every root.
bool names_path_outside(std::string_view command, const std::filesystem::path& cwd,
                        const std::vector<std::filesystem::path>& roots,
                        const std::optional<std::filesystem::path>& home);

}  // namespace quorvel::tools::process
