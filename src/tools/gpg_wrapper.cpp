#include "tools/gpg_wrapper.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/folders.hpp"

namespace quorvel::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScript =
    "#!/bin/sh\n"
    "# Made by Quorvel: git's gpg.program in the developer profile's kernel domain, which may not\n"
    "# change the GnuPG home. gpg runs without its lock files, its random seed file and its trust\n"
    "# database check; gpg-agent keeps the key.\n"
    "exec \"${QUORVEL_GPG_PROGRAM:-gpg}\" --lock-never --no-random-seed-file --no-auto-check-trustdb \"$@\"\n";

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // The script is small: anything longer is not ours.
  text.resize(kScript.size() + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Writes the script beside `path` and moves it there: a git starting meanwhile finds the old or
// the new file whole.
bool write_script(const fs::path& path) {
  std::string pattern = path.native() + ".XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0700) == 0;
  std::string_view rest = kScript;
  while (written && !rest.empty()) {
    const ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    written = wrote > 0;
    if (written) rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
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

bool is_gnupg(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return name == "gpg" || name == "gpg2";
}

std::optional<fs::path> gpg_wrapper() {
  // Checked once per process, and made again only when it went missing since.
  static std::mutex mutex;
  static std::optional<fs::path> wrapper;
  std::lock_guard lock(mutex);
  if (!wrapper || ::access(wrapper->c_str(), X_OK) != 0) wrapper = make_wrapper();
  return wrapper;
}

}  // namespace quorvel::tools
