#pragma once
// The program git runs as its gpg.program in the developer profile's write domain. That domain
// may not change the GnuPG home (~/.gnupg holds the keys), and gpg writes there on every
// signature: a lock file beside the keyring, the random seed file, now and then the trust
// database. The wrapper runs the user's gpg without them (--lock-never, --no-random-seed-file,
// --no-auto-check-trustdb); gpg-agent, which runs outside the domain, keeps the key and signs.
// gpg may then read the keyring while another gpg of the user changes it; a signature needs
// only the key's public part, which that does not change.
//
// Which program that is, git itself says, each time the wrapper runs: the domain's gpg.program
// (a GIT_CONFIG_COUNT pair, which outranks every file) names the wrapper whatever the user set,
// and the wrapper asks `git config` for the gpg.program and gpg.openpgp.program values git reads
// where it runs, in git's order, and takes the last one that is not the wrapper itself (gpg when
// there is none). So includes count only where their condition holds, and a repository's own
// value, the user's own GIT_CONFIG_COUNT pairs and a `git -c` value count as they do for git
// (git runs a `-c` value itself: it comes after ours). That program gets the three options when
// its name is gpg or gpg2, and runs as it is otherwise (a signing service's own tool). Like git,
// the wrapper takes the value as one program name (spaces included), and reads it as git does: git
// 2.51 and later read it as a path, a leading `~` naming the home folder, and the wrapper then asks
// for it with `git config --type=path`, which expands it as that git does; earlier ones run it as
// written. The git the wrapper asks is the one that runs it (git puts its own programs' folder
// first on PATH), and it says its version.
// It never runs itself again (a value that leads back to it by another name fails), and fails
// with a line on its standard error when git gives no answer; git then reports "gpg failed to
// sign the data".
//
// The wrapper is a small shell script in Quorvel's data folder ($XDG_DATA_HOME/quorvel, 0700):
// a place of ours, outside every workspace, that no domain below full access is given unless
// it lies below a folder the user made a workspace root or /tmp. It is checked once per process
// (rewritten when its text or mode differs, made again when it went missing).
#include <filesystem>
#include <optional>

namespace quorvel::tools {

/// The wrapper's path, made when missing or different; none when it cannot be made. Blocking.
std::optional<std::filesystem::path> gpg_wrapper();

}  // namespace quorvel::tools
