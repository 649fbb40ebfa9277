#pragma once
// Which kernel domain a program the tools start runs in, and what that domain holds. The
// command policy, the repository look and the typed-text rules decide what is asked; the domain
// is the floor under them, for what a program does that its text does not show (a link followed
// below a named folder, git following its own files, a pager's start command, text typed into an
// editor):
//  - Read: reading only inside the workspace roots, the system folders, a named few devices and
//    /run entries and the user's git configuration files; programs run only from the system
//    folders, the PATH folders outside the roots and the credential folders and the per-user tool
//    homes in use, and no such grant covers a root (a root below /opt is read, never run);
//    nothing changes but the run's temporary folder and the terminal devices; no socket opens;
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
/// The device files a read domain may open by name (besides the run's own terminal), each with
/// what opens it; `opened_to_write` devices may be written too, the others only read. Another
/// terminal, /dev/shm and the input, video and sound devices are not among them.
struct NamedDevice {
  std::string_view path;
  bool opened_to_write;
  std::string_view reason;
};
const std::vector<NamedDevice>& device_files();
/// The entries of /run a read domain may read, each with the programs that read it; never
/// /run/user (sessions, keyrings, buses), /run/media (mounted disks) nor /run/mount.
const std::vector<NamedFolder>& run_entries();
/// The files of git's own folder in $XDG_CONFIG_HOME a read domain may read (not its
/// credential-store file).
const std::vector<NamedFolder>& git_config_files();
/// A per-user cache (relative to the home folder) the write domain may change, with the program
/// that writes there: a missing cache is made only while that program is on PATH (a rule needs a
/// folder, and its first download needs the rule); none: granted where it exists, never made.
struct UserCache {
  std::string_view path;
  std::string_view program;
  std::string_view reason;
};
const std::vector<UserCache>& user_caches();
/// The folders (relative to the home folder) that hold credentials, keys or configuration that
/// runs code: never changed by a domain, and no PATH folder that is, holds or lies in one of them
/// runs programs. Compared with links resolved, the home folder's too.
const std::vector<NamedFolder>& credential_folders();

/// A per-user tool home: a toolchain manager's or a package prefix's folder whose programs are
/// links or shims into the rest of it. A read domain may read it and run its programs while it is
/// in use: while a PATH folder (as written, or resolved) lies in it, or is its `path_folder`.
struct ToolHome {
  std::string_view variable;     // the environment variable that moves it, or empty
  std::string_view path;         // absolute, or relative to the home folder
  std::string_view path_folder;  // relative to the home folder; empty: any folder below it
  std::string_view reason;
};
const std::vector<ToolHome>& tool_homes();

/// The workspace roots as one domain grants them: each folder held open while the domain is drawn.
using HeldRoots = std::vector<platform::HeldPlace>;

/// Holds the workspace `roots` (the canonical paths the link checked) for one domain, each opened
/// afresh from its path and never through a link: a root that now holds a link, or is missing, is
/// left out, and a root cloned again at its path is the new folder. Called each time a domain is
/// drawn; the descriptors live only until the child has its domain, so nothing held between runs
/// keeps a root's disk from being unmounted. Blocking.
HeldRoots hold_roots(const std::vector<std::filesystem::path>& roots);

/// The domain of `kind` for the workspace `roots`, with the home folder, the XDG folders and PATH
/// taken from `environment` (the child's). Every grant is a held place: a path is walked without
/// following a link that lies in a place a domain may change (the roots, the shared temporary
/// folders, the caches), and its checks look at the real path the walk reached. None for
/// DomainKind::None. Blocking.
std::shared_ptr<const platform::ContainmentRules> containment_for(DomainKind kind, const HeldRoots& roots,
                                                                  const platform::Environment& environment);

/// The domain of a program about to start, and what the domain needs beforehand: the one call
/// the shell, the terminal sessions and the git runner make. For the write domain the XDG cache
/// and the listed caches whose program is on PATH are made when missing (with the user's default
/// mode, each folder in the one held before it, never through a link), and git in `environment`
/// (the child's) signs through the gpg wrapper (gpg_wrapper.hpp), which runs the program git would
/// run. Then the domain as containment_for draws it. Blocking.
std::shared_ptr<const platform::ContainmentRules> set_up_domain(DomainKind kind, const HeldRoots& roots,
                                                                platform::Environment& environment);

}  // namespace quorvel::tools
