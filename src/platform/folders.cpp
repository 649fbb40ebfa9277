#include "platform/folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include "platform/proc_file.hpp"

namespace quorvel::platform {

namespace {

namespace fs = std::filesystem;

// user-dirs.dirs is a few lines; anything beyond this is not read.
constexpr std::size_t kUserDirsLimit = 64 * 1024;

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// The value of `KEY="..."` in user-dirs.dirs: "$HOME/..." or an absolute path, with the shell's
// backslash escapes inside the quotes.
std::optional<fs::path> user_dirs_value(std::string_view text, std::string_view key, const fs::path& home) {
  std::optional<fs::path> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(key) || line.substr(key.size()).empty() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    if (unescaped == "$HOME" || unescaped == "$HOME/") {
      found = home;
    } else if (unescaped.starts_with("$HOME/")) {
      found = home / unescaped.substr(6);
    } else if (unescaped.starts_with("/")) {
      found = fs::path(unescaped);
    }
    // Later lines override earlier ones, as when the file is sourced by a shell.
  }
  return found;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  if (result->pw_dir == nullptr || result->pw_dir[0] != '/') return std::nullopt;
  return fs::path(result->pw_dir);
}

std::optional<fs::path> data_home() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<fs::path> config_home() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<fs::path> state_home() {
  if (auto dir = absolute_env("XDG_STATE_HOME")) return dir;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "state";
}

std::optional<fs::path> private_runtime_dir() {
  auto given = absolute_env("XDG_RUNTIME_DIR");
  if (!given) return std::nullopt;
  // Only what is known to be out of every domain's reach: the system's /run, which only root
  // changes, and below it a folder of this user's that nobody else may enter. Its path as given
  // must be the path it lies at, links resolved, so that no folder on the way can be a link a
  // program may change.
  fs::path given_path = given->lexically_normal();
  if (!given_path.has_filename()) given_path = given_path.parent_path();
  std::error_code error;
  const fs::path real = fs::canonical(given_path, error);
  if (error || real != given_path || !real.native().starts_with("/run/")) return std::nullopt;
  struct stat info {};
  if (::lstat(real.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return real;
}

std::optional<fs::path> user_dir(UserDir which) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const std::string_view key = which == UserDir::Documents ? "XDG_DOCUMENTS_DIR" : "XDG_DESKTOP_DIR";
  const fs::path fallback = *home / (which == UserDir::Documents ? "Documents" : "Desktop");
  auto config = config_home();
  if (!config) return fallback;
  auto text = read_proc_file((*config / "user-dirs.dirs").native(), kUserDirsLimit);
  if (!text) return fallback;
  auto value = user_dirs_value(*text, key, *home);
  if (!value) return fallback;
  const auto plain = [](const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  if (plain(*value) == plain(*home)) return std::nullopt;
  return value;
}

}  // namespace quorvel::platform
