#pragma once
// The repository's own configuration can name programs that git starts while it merely reads:
// clean, smudge and process filters, textconv and external diff commands, the signing program
// and signature display, the ssh command and a hooks folder. A git tool looks once before it
// reads a repository, and when the repository's configuration (not the user's own) names any of
// them, the action is put to the user like one outside the workspace. Shell commands and
// terminal sessions take the same look for each git command they run, and such a command counts
// as high risk when the repository names a program that its subcommand may start.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tools::git {

/// The summary shown when such a repository is asked about: "{verb} {dir} (the repository's
/// configuration runs programs)".
inline constexpr std::string_view kRunsProgramsNote = " (the repository's configuration runs programs)";

/// The kinds of program a repository's configuration can name, as bits.
enum RepositoryProgram : std::uint8_t {
  kFilterPrograms = 1,   // filter.<driver>.clean, .smudge, .process
  kDiffPrograms = 2,     // diff.<driver>.textconv, .command, diff.external
  kSigningPrograms = 4,  // gpg.<format>.program, gpg.program, log.showSignature
  kSshCommand = 8,       // core.sshCommand
  kHooksFolder = 16,     // core.hooksPath
};
using RepositoryPrograms = std::uint8_t;
inline constexpr RepositoryPrograms kEveryRepositoryProgram = 31;

/// git's arguments (after "-C dir") that list the configuration entries naming programs, with
/// their scope, NUL-separated. git exits 1 when there is none.
std::vector<std::string> program_config_args();

/// The kinds named by entries of that listing from the repository's own or its worktree's
/// configuration (included files count as the scope that includes them).
RepositoryPrograms repository_programs(std::string_view listing);

/// Whether that listing names a filter, diff or signing program in the repository's own or its
/// worktree's configuration: the kinds the git tools' own reads may start.
bool names_repository_programs(std::string_view listing);

/// The kinds of repository-named program that `git {subcommand}` may start; every kind for a
/// subcommand Quorvel does not know, none without a subcommand.
RepositoryPrograms programs_run_by(std::string_view subcommand);

/// Runs the look in `dir` (60 seconds at most): the kinds the repository there names; none when
/// `dir` is in no repository; every kind when the look itself fails, as nothing cleared it.
boost::asio::awaitable<RepositoryPrograms> look_for_repository_programs(std::filesystem::path dir);

}  // namespace quorvel::tools::git
