#pragma once
// Which kernel domain a program the tools start runs in, and what that domain holds. The
// command policy, the repository look and the typed-text rules decide what is asked; the domain
// is the floor under them, for what a program does that its text does not show (a link followed
// below a named folder, git following its own files, a pager's start command, text typed into an
// editor):
//  - Read: reading only inside the workspace roots, the system folders and the user's git
//    configuration; programs run only from the system folders and the PATH folders outside the
//    roots and the credential folders; nothing changes but the run's temporary folder and the
//    terminal devices; no socket opens;
//  - ReadAnywhere: the same, but reading and running are not limited (the user approved a read
//    outside, or the programs a repository's configuration names);
//  - Write: reading and running are not limited; changes only inside the roots, the temporary
//    folders and the user's caches;
//  - None: the program runs as it is.
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/containment.hpp"
#include "platform/environment.hpp"
#include "policy/risk.hpp"

namespace quorvel::tools {

using policy::PermissionProfile;

enum class DomainKind { None, Read, ReadAnywhere, Write };

/// What is started: a shell_run line, a terminal session, a git run that reads or one that
/// changes the repository.
enum class StartKind { Line, Session, GitRead, GitWrite };

/// The table: full access has no domain; read-only reads (everywhere once a read outside was
/// approved); developer writes inside unasked, and an approved line or git change runs as it is,
/// while a session's domain never depends on its approval.
DomainKind domain_kind(PermissionProfile profile, StartKind start, bool approved);

/// Benchmark hook: with false, domain_kind answers None everywhere (true restores the table).
void set_domains_enabled_for_benchmark(bool enabled);

/// A folder of a table, with why it is there.
struct NamedFolder {
  std::string_view path;  // absolute, or relative to the home folder
  std::string_view reason;
};

/// The system folders every read domain may read and run programs from.
const std::vector<NamedFolder>& system_folders();
/// The per-user caches (relative to the home folder) the write domain may change, each with the
/// tool that writes there.
const std::vector<NamedFolder>& user_caches();
/// The folders (relative to the home folder) that hold credentials, keys or configuration that
/// runs code: never changed by a domain, and no PATH folder among them runs programs.
const std::vector<NamedFolder>& credential_folders();

/// The domain of `kind` for the workspace `roots` (canonical), with the home folder, the XDG
/// folders and PATH taken from `environment` (the child's). None for DomainKind::None.
std::shared_ptr<const platform::ContainmentRules> containment_for(DomainKind kind,
                                                                  const std::vector<std::filesystem::path>& roots,
                                                                  const platform::Environment& environment);

/// The domain of a program about to start, and what the domain needs beforehand: the one call
/// the shell, the terminal sessions and the git runner make. For the write domain the listed
/// caches and the XDG cache are made when missing (with the user's default mode: a rule needs a
/// folder, and a first download needs the rule), and git in `environment` (the child's) signs
/// through the gpg wrapper (gpg_wrapper.hpp) when the user's gpg.program is GnuPG's. Then
/// containment_for. Blocking.
std::shared_ptr<const platform::ContainmentRules> set_up_domain(DomainKind kind,
                                                                const std::vector<std::filesystem::path>& roots,
                                                                platform::Environment& environment);

}  // namespace quorvel::tools
