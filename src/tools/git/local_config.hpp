#pragma once
// The repository's own configuration can name programs that git starts while it merely reads:
// clean, smudge and process filters, textconv and external diff commands, the signing program
// and signature display. A git tool looks once before it reads a repository, and when the
// repository's configuration (not the user's own) names any of them, the action is put to the
// user like one outside the workspace.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tools::git {

/// The summary shown when such a repository is asked about: "{verb} {dir} (the repository's
/// configuration runs programs)".
inline constexpr std::string_view kRunsProgramsNote = " (the repository's configuration runs programs)";

/// git's arguments (after "-C dir") that list the configuration entries naming programs, with
/// their scope, NUL-separated. git exits 1 when there is none.
std::vector<std::string> program_config_args();

/// Whether that listing holds an entry from the repository's own or its worktree's configuration.
bool names_repository_programs(std::string_view listing);

}  // namespace quorvel::tools::git
