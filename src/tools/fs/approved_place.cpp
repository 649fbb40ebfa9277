#include "tools/fs/approved_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "tools/fs/io_error.hpp"

namespace quorvel::tools::fs {

namespace {

namespace stdfs = std::filesystem;
using common::IoError;

std::optional<FileId> id_of(const struct stat& info) { return FileId{info.st_dev, info.st_ino}; }

/// The folder a place lies in and its name there; "/" is its own folder, named ".".
std::pair<stdfs::path, std::string> split(const stdfs::path& path) {
  if (!path.has_relative_path()) return {path, "."};
  return {path.parent_path(), path.filename().native()};
}

ToolError changed(const ApprovedPlace& place) {
  return ToolError::message(place_changed_text(place.resolved.path, place.asked));
}

/// A failure to reach a noted item: a link or another kind of item in its place, or the item gone,
/// is a change; anything else (no access, a name too long, no descriptors left) is its own cause.
ToolError reach_failure(const ApprovedPlace& place, const stdfs::path& path, int code) {
  if (code == ELOOP || code == ENOTDIR || code == ENOENT) return changed(place);
  return io_error("open", path, IoError::from_errno(code));
}

}  // namespace

std::string place_changed_text(const stdfs::path& path, bool asked) {
  return fmt::format("{} changed while {}; nothing was done", display_path(path),
                     asked ? "the approval was pending" : "it was being checked");
}

ApprovedPlace note_place(std::string text, policy::ResolvedPath resolved) {
  ApprovedPlace place{std::move(text), std::move(resolved), std::nullopt, {}, {}, false};
  struct stat info {};
  if (::lstat(place.resolved.path.c_str(), &info) == 0) place.target = id_of(info);
  // The nearest existing item above the path: its parent, or for a path below missing folders
  // the first ancestor that exists. The path policy canonicalised that part, so it has no link.
  stdfs::path folder = split(place.resolved.path).first;
  while (::lstat(folder.c_str(), &info) != 0 && folder.has_relative_path()) folder = folder.parent_path();
  place.folder = folder;
  place.folder_id = FileId{info.st_dev, info.st_ino};
  place.folder_is_directory = S_ISDIR(info.st_mode);
  return place;
}

Expected<ReachedPlace, ToolError> reach_place(const std::vector<stdfs::path>& roots, const ApprovedPlace& place,
                                              MissingFolders missing) {
  // 1. The text resolves to the same path as when the user was asked.
  auto again = policy::resolve_path(roots, place.text);
  if (!again) return unexpected(ToolError::path(std::move(again.error())));
  if (again->path != place.resolved.path) return unexpected(changed(place));

  const auto [parent, name] = split(place.resolved.path);
  ReachedPlace reached;
  reached.name = name;
  reached.path = place.resolved.path;

  // 2. The noted folder, opened without following a link, is the same folder. An item that was
  // no folder when approved can only be reported: nothing below it can be made.
  if (!place.folder_is_directory) {
    struct stat info {};
    if (::lstat(place.folder.c_str(), &info) != 0) return unexpected(reach_failure(place, place.folder, errno));
    if (FileId{info.st_dev, info.st_ino} != place.folder_id || S_ISDIR(info.st_mode)) {
      return unexpected(changed(place));
    }
    reached.absent_folder = ENOTDIR;
    return reached;
  }
  auto opened = platform::open_folder_no_follow(place.folder);
  if (!opened) return unexpected(reach_failure(place, place.folder, opened.error().code()));
  platform::OwnedFd folder = std::move(*opened);
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0 || FileId{info.st_dev, info.st_ino} != place.folder_id) {
    return unexpected(changed(place));
  }

  // 3. The folders that were missing, made and entered one at a time, never through a link.
  stdfs::path made = place.folder;
  for (const auto& part : parent.lexically_relative(place.folder)) {
    const std::string& step = part.native();
    if (step.empty() || step == ".") continue;
    made /= step;
    if (missing == MissingFolders::Create && ::mkdirat(folder.get(), step.c_str(), 0777) != 0 && errno != EEXIST) {
      return unexpected(io_error("create directory", made, IoError::last()));
    }
    platform::OwnedFd next(::openat(folder.get(), step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int code = errno;
      if (code == ENOENT && missing == MissingFolders::Leave && !place.target) {
        reached.absent_folder = ENOENT;
        return reached;
      }
      return unexpected(reach_failure(place, made, code));
    }
    folder = std::move(next);
  }

  // 4. At the name stands what stood there when the user was asked, or still nothing.
  std::optional<FileId> now;
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    now = id_of(info);
  } else if (errno != ENOENT) {
    return unexpected(reach_failure(place, place.resolved.path, errno));
  }
  if (now != place.target) return unexpected(changed(place));
  reached.folder = std::move(folder);
  reached.exists = now.has_value();
  return reached;
}

}  // namespace quorvel::tools::fs
