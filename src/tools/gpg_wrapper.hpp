#pragma once
// The program git runs as its gpg.program in the developer profile's write domain. That domain
// may not change the GnuPG home (~/.gnupg holds the keys), and gpg writes there on every
// signature: a lock file beside the keyring, the random seed file, now and then the trust
// database. The wrapper runs the user's gpg without them (--lock-never, --no-random-seed-file,
// --no-auto-check-trustdb); gpg-agent, which runs outside the domain, keeps the key and signs.
// gpg may then read the keyring while another gpg of the user changes it; a signature needs
// only the key's public part, which that does not change.
//
// The wrapper is a small shell script in Quorvel's data folder ($XDG_DATA_HOME/quorvel, 0700):
// a place of ours, outside every workspace, that no domain below full access is given unless
// it lies below a folder the user made a workspace root or /tmp. It is checked once per process
// (rewritten when its text or mode differs, made again when it went missing) and names the program it runs through
// QUORVEL_GPG_PROGRAM, which the domain's environment sets.
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::tools {

/// The variable that tells the wrapper which gpg to run.
inline constexpr std::string_view kGpgProgramVariable = "QUORVEL_GPG_PROGRAM";

/// Whether `program` (a gpg.program value) is GnuPG's own gpg, which takes the wrapper's options:
/// another program there (a signing service's own tool) runs as the user named it.
bool is_gnupg(std::string_view program);

/// The wrapper's path, made when missing or different; none when it cannot be made. Blocking.
std::optional<std::filesystem::path> gpg_wrapper();

}  // namespace quorvel::tools
