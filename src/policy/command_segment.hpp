#pragma once
// Judging one segment of a command line: which program it runs, with which arguments, and what
// the tables say about that.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_policy.hpp"
#include "policy/command_posix.hpp"
#include "policy/command_syntax.hpp"
#include "policy/command_tables.hpp"

namespace quorvel::policy::detail {

/// One simple command as the policy sees it.
struct Command {
  /// The program token's last path component, lower-cased, without one ".exe", ".cmd", ".bat",
  /// ".com" or ".ps1" ending.
  std::string name;
  /// The program token holds a "/" or "\": it names a file rather than a known program.
  bool path_qualified = false;
  /// The tokens after the program token, as the shell passes them on (case-sensitive).
  std::vector<std::string> arguments;
};

/// A token before the program that sets a variable: NAME=value.
bool is_assignment(std::string_view token);

/// The program token's last path component ('/' or '\\'), lower-cased, without one ".exe",
/// ".cmd", ".bat", ".com" or ".ps1" ending.
std::string program_name(std::string_view token);

/// The program's name when the path points into one of the system's program folders (/usr/bin/
/// and the like), where the known programs live; nothing for any other path.
std::optional<std::string_view> system_program(std::string_view path);

/// The verdict on one segment. Leading NAME=value assignments are skipped to find the program;
/// they make a read-only command High, and on their own they are High too.
CommandVerdict judge_segment(std::string_view segment, Reading reading = Reading::Plain);

/// The verdict on one simple command as a POSIX shell runs it: the program is its first word
/// that is not an assignment (redirections are already set apart), named exactly as written. Only
/// a bare name or a path into the system's program folders names a known program; any other
/// path runs whatever file is there.
CommandVerdict judge_posix_command(PosixCommand command);

/// git's options before its subcommand, read as git reads them.
struct GitStart {
  /// The subcommand git runs (`version` for `-v`), empty when it runs none.
  std::string subcommand;
  /// Where the subcommand's own arguments begin.
  std::size_t rest = 0;
  /// The folders given with -C, in order.
  std::vector<std::string> folders;
  /// The option words read (their values left out).
  std::vector<std::string_view> options;
  /// The first word before the subcommand that git does not take as an option: git would stop
  /// there, or run something the policy cannot name.
  std::optional<std::string> unknown;
};
GitStart read_git_start(std::span<const std::string> arguments);

/// Whether the program (named as program_name() names it) takes the names of the files it works
/// on from standard input or from a file, given these arguments.
bool takes_names_from_input(std::string_view name, std::span<const std::string> arguments);

/// The verdict on a git command, given the arguments after the program.
CommandVerdict judge_git(std::span<const std::string> arguments);

/// The entry of `options` that the argument names: exactly; as a letter of a bundle of short
/// options (-df names -d and -f, -ofile names -o); or as a long option given with a "=" value or
/// abbreviated, as getopt and git accept them (--out=x names --output). Used where naming an
/// option raises the risk, so reading too much into an argument only ever asks the user once more.
std::optional<std::string_view> matched_option(std::string_view argument, const Words& options);

}  // namespace quorvel::policy::detail
