/*
 * Keeps an executable shell script in the user's data folder, which git runs as its signing
 * program. The script asks git for the configured signing program, skipping itself, and runs it.
 * gpg and gpg2 get options that stop them writing lock, seed and trust files. gpg_wrapper caches
 * the script's path under a mutex and calls make_wrapper when there is no path yet or the file is
 * no longer executable. make_wrapper checks an existing file's type, owner, mode and text, and has
 * write_script replace it when any of these differ.
 */
#include "tools/gpg_wrapper.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/folders.hpp"

namespace quorvel::tools {

namespace fs = std::filesystem;

namespace {

// git runs the script in the working folder and with the environment it signs in, so the `git
// config` it runs reads what that git reads, and by the path its value names, which is then $0.
constexpr std::string_view kScript = R"sh(#!/bin/sh
# Made by Quorvel: git's gpg.program in the developer profile's kernel domain, which may not
# change the GnuPG home. It runs the program git would run without Quorvel's setting: the last
# gpg.program or gpg.openpgp.program git reads here that is not this script, else gpg. gpg and
# gpg2 run without their lock files, random seed file and trust database check (gpg-agent keeps
# the key); any other program runs as it is.

# Set for the program it runs: a value that leads back here by another name stops at once.
if [ -n "${QUORVEL_GPG_FOR_GIT:-}" ]; then
  echo "gpg-for-git: the signing program git names leads back to this script" >&2
  exit 2
fi
# git 2.51 and later read the value as a path (a leading ~ is the home folder); earlier ones run it
# as written. The git found here is the one that runs this script: git puts the folder of its own
# programs first on PATH for the programs it runs.
path_type=
version=$(git version 2>/dev/null)
version=${version#git version }
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}
case $major.$minor in
  *[!0-9.]* | .* | *.) ;;
  *) if [ "$major" -gt 2 ] || { [ "$major" -eq 2 ] && [ "$minor" -ge 51 ]; }; then path_type=--type=path; fi ;;
esac
listed=$(git config $path_type --get-regexp '^gpg\.(openpgp\.)?program$')
case $? in
  0 | 1) ;;
  *)
    echo "gpg-for-git: git could not tell which signing program to run" >&2
    exit 2
    ;;
esac
# One "key value" line each, in git's order; a line that starts with neither key goes on the value
# before it (a value holding a line break).
program=gpg
value=
seen=
while IFS= read -r line; do
  case $line in
    'gpg.program '* | 'gpg.openpgp.program '*)
      if [ -n "$seen" ] && [ "$value" != "$0" ]; then program=$value; fi
      seen=1
      value=${line#* }
      ;;
    *)
      value="$value
$line"
      ;;
  esac
done <<LISTED
$listed
LISTED
if [ -n "$seen" ] && [ "$value" != "$0" ]; then program=$value; fi
QUORVEL_GPG_FOR_GIT=1
export QUORVEL_GPG_FOR_GIT
case ${program##*/} in
  gpg | gpg2) exec "$program" --lock-never --no-random-seed-file --no-auto-check-trustdb "$@" ;;
esac
exec "$program" "$@"
)sh";

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // The script is small: anything longer is not ours.
  text.resize(kScript.size() + 1);
  // Reading one byte more than the script holds is enough to tell a longer file apart. For a
  // script of N bytes, a file of N+50 bytes yields N+1 bytes, which never equals the script. A
  // missing file yields an empty string.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Writes the script beside `path` and moves it there: a git starting meanwhile finds the old or
// the new file whole.
bool write_script(const fs::path& path) {
  // The temporary name sits in the same folder as the target, so the rename stays on one
  // filesystem.
  std::string pattern = path.native() + ".XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The mode is set before any text is written, so the renamed file already has the exact 0700
  // mode that make_wrapper checks for.
  bool written = ::fchmod(fd, 0700) == 0;
  std::string_view rest = kScript;
  while (written && !rest.empty()) {
    const ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes, or an error other than an interrupt, ends the loop as a failure.
    written = wrote > 0;
    if (written) rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // close runs even after a failed write, and its own failure also counts as one.
  written = ::close(fd) == 0 && written;
  if (written && ::rename(pattern.c_str(), path.c_str()) == 0) return true;
  ::unlink(pattern.c_str());
  return false;
}

std::optional<fs::path> make_wrapper() {
  auto data = platform::data_home();
  if (!data) return std::nullopt;
  const fs::path folder = *data / "quorvel";
  std::error_code error;
  // This error is ignored: whether mkdir then succeeds decides the outcome.
  fs::create_directories(*data, error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  const fs::path path = folder / "gpg-for-git";
  struct stat info {};
  const bool ours = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                    (info.st_mode & 07777) == 0700 && text_of(path) == kScript;
  if (!ours && !write_script(path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<fs::path> gpg_wrapper() {
  // Checked once per process, and made again only when it went missing since.
  static std::mutex mutex;
  // This value is shared by every caller in the process. A failed make_wrapper leaves it empty, so
  // the next call tries again.
  static std::optional<fs::path> wrapper;
  std::lock_guard lock(mutex);
  // The executable check runs on every call, which makes the script again if it was deleted or
  // lost its execute bit.
  if (!wrapper || ::access(wrapper->c_str(), X_OK) != 0) wrapper = make_wrapper();
  return wrapper;
}

}  // namespace quorvel::tools
