#include "platform/trash.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixmounts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

namespace {

/// The folder `name` in `parent`, made (0700) when missing and opened as a descriptor, never
/// through a link; 0 or the errno.
int make_folder(int parent, const char* name, OwnedFd& out) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return errno;
  out = OwnedFd(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return out.get() < 0 ? errno : 0;
}

/// A Trash folder with its two halves.
struct TrashFolders {
  OwnedFd info;
  OwnedFd files;
};

int open_halves(int trash, TrashFolders& out) {
  if (const int code = make_folder(trash, "info", out.info)) return code;
  return make_folder(trash, "files", out.files);
}

/// The home Trash: the data folder is the user's own, so it is resolved once (a linked ~/.local
/// is common) and the Trash below it is then made and opened without following links.
int open_home_trash(TrashFolders& out) {
  const char* data = g_get_user_data_dir();
  if (g_mkdir_with_parents(data, 0700) != 0) return errno;
  char* real = ::realpath(data, nullptr);
  if (real == nullptr) return errno;
  auto folder = open_folder_no_follow(real);
  std::free(real);
  if (!folder) return folder.error().code();
  OwnedFd trash;
  if (const int code = make_folder(folder->get(), "Trash", trash)) return code;
  return open_halves(trash.get(), out);
}

/// The Trash of the volume whose top folder is `top`, as the freedesktop Trash standard
/// lays it out: $topdir/.Trash/$uid when .Trash is a sticky folder and no link, else
/// $topdir/.Trash-$uid, which must be the user's own folder.
int open_volume_trash(int top, TrashFolders& out) {
  const std::string uid = std::to_string(::geteuid());
  OwnedFd trash;
  struct stat info {};
  if (::fstatat(top, ".Trash", &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
      (info.st_mode & S_ISVTX) != 0) {
    OwnedFd shared(::openat(top, ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared.get() < 0 || make_folder(shared.get(), uid.c_str(), trash) != 0) trash.reset();
  }
  if (trash.get() < 0) {
    if (const int code = make_folder(top, (".Trash-" + uid).c_str(), trash)) return code;
  }
  if (::fstat(trash.get(), &info) != 0) return errno;
  if (info.st_uid != ::geteuid()) return EPERM;
  return open_halves(trash.get(), out);
}

/// The top folder of the volume that holds the open folder `folder` (the highest folder above it
/// on the same device) and how many levels above `folder` it lies.
int volume_top(int folder, OwnedFd& top, int& levels) {
  top = OwnedFd(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return errno;
  struct stat here {};
  if (::fstat(top.get(), &here) != 0) return errno;
  levels = 0;
  for (;;) {
    OwnedFd up(::openat(top.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (up.get() < 0) return errno;
    struct stat above {};
    if (::fstat(up.get(), &above) != 0) return errno;
    if (above.st_dev != here.st_dev || above.st_ino == here.st_ino) return 0;
    top = std::move(up);
    here = above;
    ++levels;
  }
}

bool system_internal(const std::filesystem::path& top) {
  GUnixMountEntry* mount = g_unix_mount_at(top.c_str(), nullptr);
  if (mount == nullptr) return false;
  const bool internal = g_unix_mount_is_system_internal(mount) != FALSE;
  g_unix_mount_free(mount);
  return internal;
}

}  // namespace

namespace detail {

int rename_claiming(int from, const char* name, int to, const char* target) {
  struct stat info {};
  if (::fstatat(from, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  const bool folder = S_ISDIR(info.st_mode);
  if (folder) {
    if (::mkdirat(to, target, 0700) != 0) return errno;
  } else {
    const OwnedFd claim(::openat(to, target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (claim.get() < 0) return errno;
  }
  if (::renameat(from, name, to, target) == 0) return 0;
  const int code = errno;
  ::unlinkat(to, target, folder ? AT_REMOVEDIR : 0);
  return code;
}

}  // namespace detail

Expected<void, std::string> move_to_trash_at(int folder, const std::string& name, const std::filesystem::path& path) {
  // Which Trash serves the item is GIO's rule: the home Trash when the item (for a file, its
  // folder: overlay file systems give files another device) lies on the home folder's device,
  // else the Trash of the item's own volume.
  struct stat item {
  }, home{};
  if (::fstatat(folder, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(failure(path, errno));
  if (!S_ISDIR(item.st_mode) && ::fstat(folder, &item) != 0) return unexpected(failure(path, errno));
  TrashFolders trash;
  std::filesystem::path origin = path;
  if (::stat(g_get_home_dir(), &home) == 0 && item.st_dev == home.st_dev) {
    if (const int code = open_home_trash(trash)) return unexpected(failure(path, code));
  } else {
    // The volume's top folder is found from the open folder, never from the path; the path only
    // names it, for the mount table and for the record, which holds the path below it.
    OwnedFd top;
    int levels = 0;
    if (const int code = volume_top(folder, top, levels)) return unexpected(failure(path, code));
    std::filesystem::path top_path = path.parent_path();
    for (int i = 0; i < levels; ++i) top_path = top_path.parent_path();
    if (system_internal(top_path))
      return unexpected(std::string("Trashing on system internal mounts is not supported"));
    if (const int code = open_volume_trash(top.get(), trash)) return unexpected(failure(path, code));
    origin = path.lexically_relative(top_path);
  }

  // The record is claimed first (created exclusively) and filled before the item moves, so that
  // nothing reads an item in the Trash without its origin. The move never replaces an item
  // already in the Trash: a taken name gives up the record and tries the next name.
  const std::string text = info_text(origin);
  for (int n = 1;; ++n) {
    const std::string trashed = numbered(name, n);
    const std::string record = trashed + ".trashinfo";
    OwnedFd fd(::openat(trash.info.get(), record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return unexpected(failure(path, errno));
    }
    errno = 0;
    if (!write_all(fd.get(), text)) {
      const int code = errno != 0 ? errno : EIO;
      ::unlinkat(trash.info.get(), record.c_str(), 0);
      return unexpected(failure(path, code));
    }
    int code = 0;
    if (::renameat2(folder, name.c_str(), trash.files.get(), trashed.c_str(), RENAME_NOREPLACE) != 0) {
      code = errno;
      // A file system without RENAME_NOREPLACE: the name is claimed before the rename instead.
      if (code == EINVAL || code == ENOSYS)
        code = detail::rename_claiming(folder, name.c_str(), trash.files.get(), trashed.c_str());
    }
    if (code == 0) break;
    ::unlinkat(trash.info.get(), record.c_str(), 0);
    if (code == EEXIST) continue;
    if (code == EXDEV) return unexpected("Unable to trash file " + path.native() + " across filesystem boundaries");
    return unexpected(failure(path, code));
  }
  return {};
}

}  // namespace quorvel::platform
