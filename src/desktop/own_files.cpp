#include "desktop/own_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "platform/folders.hpp"

namespace quorvel::desktop {

namespace fs = std::filesystem;
using common::Error;
using common::IoError;

Expected<void, IoError> create_private_folders(const fs::path& folder) {
  if (folder.empty() || folder == folder.root_path()) return {};
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  int code = errno;
  if (code == ENOENT) {
    auto parent = create_private_folders(folder.parent_path());
    if (!parent) return parent;
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    code = errno;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return unexpected(IoError::from_errno(code));
}

Expected<void, IoError> write_file_atomically(const fs::path& path, std::string_view text, mode_t mode) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".quorvel-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last());
  auto fail = [&](IoError error) -> Expected<void, IoError> {
    ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(std::move(error));
  };
  if (::fchmod(fd, mode) != 0) return fail(IoError::last());
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::last());
    if (n == 0) return fail(IoError::from_kind("failed to write whole buffer"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(IoError::last());
  if (::close(fd) != 0) {
    const IoError error = IoError::last();
    ::unlink(temp.c_str());
    return unexpected(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const IoError error = IoError::last();
    ::unlink(temp.c_str());
    return unexpected(error);
  }
  return {};
}

bool is_removable_own_folder(const fs::path& folder, std::string_view own_name) {
  if (!folder.is_absolute()) return false;
  const fs::path normal = folder.lexically_normal();
  std::size_t components = 0;
  fs::path last;
  for (const auto& part : normal.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    if (part == "." || part == "..") return false;
    ++components;
    last = part;
  }
  if (components < 3 || last != fs::path(own_name)) return false;
  if (auto home = platform::home_dir()) {
    std::error_code ignored;
    if (normal == home->lexically_normal() || fs::equivalent(normal, *home, ignored)) return false;
  }
  return true;
}

Expected<void, Error> remove_own_folder(const fs::path& folder, std::string_view own_name) {
  if (!is_removable_own_folder(folder, own_name)) {
    return unexpected(Error(fmt::format("refusing to remove {}: not a folder of Quorvel's own", folder.string())));
  }
  std::error_code error;
  fs::remove_all(folder, error);
  if (error)
    return unexpected(
        Error(fmt::format("cannot remove {}", folder.string()), Error(IoError::from_errno(error.value()).text())));
  return {};
}

}  // namespace quorvel::desktop
