#include "platform/trash.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/no_follow.hpp"

namespace quorvel::platform {

namespace {

std::string failure(const std::filesystem::path& path, int code) {
  return "Unable to trash file " + path.native() + ": " + std::strerror(code);
}

/// The name of the n-th try as GIO makes it: "a.txt", then "a.2.txt", "a.3.txt", …; a name
/// without a dot gets ".2" at its end.
std::string numbered(const std::string& name, int n) {
  if (n == 1) return name;
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return name + "." + std::to_string(n);
  return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

std::string info_text(const std::filesystem::path& path) {
  char* escaped = g_uri_escape_string(path.c_str(), "/", FALSE);
  std::string date = "9999-12-31T23:59:59";
  if (GDateTime* now = g_date_time_new_now_local()) {
    if (char* text = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S")) {
      date = text;
      g_free(text);
    }
    g_date_time_unref(now);
  }
  std::string text = std::string("[Trash Info]\nPath=") + escaped + "\nDeletionDate=" + date + "\n";
  g_free(escaped);
  return text;
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

Expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  // g_file_trash only ever renames into a Trash folder; it has no delete fallback.
  const gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  std::string message = error != nullptr ? error->message : "the item could not be moved to the Trash";
  if (error != nullptr) g_error_free(error);
  return unexpected(std::move(message));
}

Expected<void, std::string> move_to_trash_at(int folder, const std::string& name, const std::filesystem::path& path) {
  // Which Trash serves the item is GIO's rule: the home Trash when the item (for a file, its
  // folder: overlay file systems give files another device) lies on the home folder's device.
  struct stat item {}, home{};
  if (::fstatat(folder, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(failure(path, errno));
  if (!S_ISDIR(item.st_mode) && ::fstat(folder, &item) != 0) return unexpected(failure(path, errno));
  if (::stat(g_get_home_dir(), &home) != 0 || item.st_dev != home.st_dev) return move_to_trash(path);

  const std::filesystem::path trash = std::filesystem::path(g_get_user_data_dir()) / "Trash";
  if (g_mkdir_with_parents(trash.c_str(), 0700) != 0) return unexpected(failure(path, errno));
  for (const char* sub : {"info", "files"}) {
    if (::mkdir((trash / sub).c_str(), 0700) != 0 && errno != EEXIST) return unexpected(failure(path, errno));
  }
  auto info = open_folder_no_follow(trash / "info");
  if (!info) return unexpected(failure(path, info.error().code()));
  auto files = open_folder_no_follow(trash / "files");
  if (!files) return unexpected(failure(path, files.error().code()));

  // The record is claimed first (created exclusively) and filled before the item moves, so that
  // nothing reads an item in the Trash without its origin. The move never replaces an item
  // already in the Trash: a taken name gives up the record and tries the next name.
  const std::string text = info_text(path);
  for (int n = 1;; ++n) {
    const std::string trashed = numbered(name, n);
    const std::string record = trashed + ".trashinfo";
    OwnedFd fd(::openat(info->get(), record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return unexpected(failure(path, errno));
    }
    errno = 0;
    if (!write_all(fd.get(), text)) {
      const int code = errno != 0 ? errno : EIO;
      ::unlinkat(info->get(), record.c_str(), 0);
      return unexpected(failure(path, code));
    }
    int moved = ::renameat2(folder, name.c_str(), files->get(), trashed.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      moved = ::renameat(folder, name.c_str(), files->get(), trashed.c_str());
    }
    if (moved == 0) break;
    const int code = errno;
    ::unlinkat(info->get(), record.c_str(), 0);
    if (code == EEXIST) continue;
    if (code == EXDEV) return unexpected("Unable to trash file " + path.native() + " across filesystem boundaries");
    return unexpected(failure(path, code));
  }
  return {};
}

}  // namespace quorvel::platform
