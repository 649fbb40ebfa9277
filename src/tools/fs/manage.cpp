/*
 * Shared steps for the copy and move tools. resolve_transfer resolves both paths on the blocking
 * pool. It refuses a missing source or a destination at or below the source, then authorizes the
 * source and the destination for writing, in that order. reach_transfer then opens the folders
 * holding the two names, creating missing destination folders, and refuses a taken destination
 * name. copy_tree_at and rename_at act on the folder descriptor and name pairs from
 * reach_transfer, so no link along the way is followed.
 */
#include "tools/fs/manage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "platform/file_copy.hpp"
#include "platform/no_follow.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/io_error.hpp"
#include "tools/fs/steps.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::fs {

namespace {

namespace stdfs = std::filesystem;
using common::IoError;

// Splits on '/' and drops empty pieces, so "/w//a/" gives {"w", "a"}. The views point into path's
// own storage.
std::vector<std::string_view> components(const stdfs::path& path) {
  std::vector<std::string_view> parts;
  const std::string_view text = path.native();
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string existing_directory_text(const stdfs::path& destination) {
  return fmt::format("{} is an existing directory; choose a new name or delete it first",
                     policy::display_path(destination));
}

/// Refuses a destination name that is taken, judged without following a link: an existing folder
/// always, anything else unless `overwrite` is set.
Expected<void, ToolError> check_destination_at(int folder, const char* name, const stdfs::path& destination,
                                               bool overwrite) {
  // A failed fstatat, such as a missing name, counts as free.
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(info.st_mode)) return unexpected(ToolError::message(existing_directory_text(destination)));
    if (!overwrite) return unexpected(ToolError::message(destination_exists_text(destination)));
  }
  return {};
}

/// Creates the top folder of a copied tree and opens it. It must be new: a name that was taken
/// meanwhile is judged like the destination check before the copy, so an existing folder is never
/// merged into.
Expected<platform::OwnedFd, ToolError> create_copy_root(int folder, const char* name, const stdfs::path& destination,
                                                        bool overwrite) {
  // On EEXIST the destination check decides the message. A non-folder with overwrite set passes
  // that check and still fails here, so a file is never replaced by a folder.
  if (::mkdirat(folder, name, 0777) != 0) {
    const IoError failure = IoError::last();
    if (failure.code() == EEXIST) {
      if (auto checked = check_destination_at(folder, name, destination, overwrite); !checked) {
        return unexpected(std::move(checked.error()));
      }
    }
    return unexpected(io_error("create directory", destination, failure));
  }
  platform::OwnedFd made(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.get() < 0) return unexpected(io_error("create directory", destination, IoError::last()));
  return made;
}

/// `base`, or `base` with `relative` below it when that is not empty (no trailing slash).
stdfs::path join(const stdfs::path& base, const stdfs::path& relative) {
  return relative.empty() ? base : base / relative;
}

/// Reads directory entries one at a time and closes the listing when done.
class Listing {
 public:
  // Takes ownership of the descriptor. If fdopendir fails, the descriptor is closed here and errno
  // is put back, so the caller can read the failure after is_open() returns false.
  explicit Listing(platform::OwnedFd folder) {
    const int fd = folder.release();
    if (fd < 0) return;
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      const int code = errno;
      ::close(fd);
      errno = code;
    }
  }
  ~Listing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  bool is_open() const noexcept { return dir_ != nullptr; }
  // Valid only while is_open() is true.
  int fd() const { return ::dirfd(dir_); }

  /// The next entry other than "." and "..", null at the end; errno tells a failed read.
  const dirent* next() {
    for (;;) {
      // errno is cleared so that a null result with errno still 0 means the end. The copy loop
      // checks errno after the last call to tell a failed read from the end.
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) return nullptr;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry;
    }
  }

 private:
  DIR* dir_ = nullptr;
};

enum class EntryKind { Link, Folder, Other };

// Some file systems report DT_UNKNOWN, so the type is then taken from fstatat without following.
// Anything that is neither a link nor a folder is Other and is copied as a file.
Expected<EntryKind, IoError> kind_of(const Listing& listing, const dirent& entry) {
  unsigned char type = entry.d_type;
  if (type == DT_UNKNOWN) {
    struct stat info {};
    if (::fstatat(listing.fd(), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(IoError::last());
    type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
  }
  if (type == DT_LNK) return EntryKind::Link;
  if (type == DT_DIR) return EntryKind::Folder;
  return EntryKind::Other;
}

}  // namespace

std::string destination_exists_text(const stdfs::path& destination) {
  return fmt::format("{} already exists; set overwrite to replace it", policy::display_path(destination));
}

// Compares whole components, not text: "/w/a/b" is below "/w/a" and "/w/a" is at "/w/a", but
// "/w/ab" is not below "/w/a".
bool is_at_or_below(const stdfs::path& path, const stdfs::path& base) {
  const auto path_parts = components(path);
  const auto base_parts = components(base);
  return base_parts.size() <= path_parts.size() && std::equal(base_parts.begin(), base_parts.end(), path_parts.begin());
}

// The roots are copied into the job, which runs on the pool. The ::stat call follows links, so a
// source that is a link to a missing target is reported as missing. The inside check refuses, for
// example, copying /w/a to /w/a/b, and also to /w/a itself. The destination gate is reached only
// after the source gate allows.
asio::awaitable<Expected<Transfer, ToolError>> resolve_transfer(const ToolContext& context, std::string tool,
                                                                TransferArgs args, std::string verb) {
  std::vector<stdfs::path> roots;
  if (context.policy) roots = context.policy->roots;
  auto job = [roots = std::move(roots), source = std::move(args.source),
              destination = std::move(args.destination)]() -> Expected<Transfer, ToolError> {
    auto from = policy::resolve_path(roots, source);
    if (!from) return unexpected(ToolError::path(std::move(from.error())));
    auto to = policy::resolve_path(roots, destination);
    if (!to) return unexpected(ToolError::path(std::move(to.error())));
    struct stat info {};
    if (::stat(from->path.c_str(), &info) != 0) {
      return unexpected(ToolError::message(fmt::format("{} does not exist", from->display())));
    }
    if (is_at_or_below(to->path, from->path)) {
      return unexpected(ToolError::message("the destination is inside the source"));
    }
    return Transfer{note_place(source, std::move(*from)), note_place(destination, std::move(*to))};
  };
  auto resolving = run_blocking(std::move(job));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  Transfer transfer = std::move(*resolved);
  transfer.source.asked = asks_user(context, transfer.source, Risk::Write);
  transfer.destination.asked = asks_user(context, transfer.destination, Risk::Write);

  auto source_gate = authorize(context, tool, std::move(verb), transfer.source.resolved, Risk::Write);
  auto source_allowed = co_await std::move(source_gate);
  if (!source_allowed) co_return unexpected(std::move(source_allowed.error()));
  auto destination_gate = authorize(context, std::move(tool), "Write to", transfer.destination.resolved, Risk::Write);
  auto destination_allowed = co_await std::move(destination_gate);
  if (!destination_allowed) co_return unexpected(std::move(destination_allowed.error()));
  co_return transfer;
}

namespace {

/// The copy, from the item `source_name` in `source_folder` to `destination_name` in
/// `destination_folder` (openat's rules); `source` and `destination` name them in messages.
Expected<std::uint64_t, ToolError> copy_tree_from(int source_folder, const char* source_name, const stdfs::path& source,
                                                  int destination_folder, const char* destination_name,
                                                  const stdfs::path& destination, bool overwrite) {
  // A non-folder source is copied as one file and counts 1. A folder source creates a new top
  // folder, then copies depth-first from a stack of paths relative to both tops. The empty
  // relative path stands for the tops themselves.
  struct stat info {};
  if (::fstatat(source_folder, source_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(io_error("inspect", source, IoError::last()));
  }
  if (!S_ISDIR(info.st_mode)) {
    const auto mode = overwrite ? platform::CopyMode::Replace : platform::CopyMode::CreateNew;
    auto copied = platform::copy_file_at(source_folder, source_name, destination_folder, destination_name, mode);
    if (!copied) {
      // A destination that appeared after the check is not replaced without overwrite.
      if (!overwrite && copied.error().code() == EEXIST) {
        return unexpected(ToolError::message(destination_exists_text(destination)));
      }
      return unexpected(io_error("copy", source, copied.error()));
    }
    return 1;
  }

  auto destination_top = create_copy_root(destination_folder, destination_name, destination, overwrite);
  if (!destination_top) return unexpected(std::move(destination_top.error()));
  platform::OwnedFd source_top(::openat(source_folder, source_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (source_top.get() < 0) return unexpected(io_error("read", source, IoError::last()));

  // Folders are named by their path below the two top folders and entered from those, one
  // component at a time and never through a link.
  std::vector<stdfs::path> pending = {stdfs::path()};
  std::uint64_t files = 0;
  std::uint64_t entries = 0;
  while (!pending.empty()) {
    const stdfs::path relative = std::move(pending.back());
    pending.pop_back();
    const stdfs::path from = join(source, relative);
    const stdfs::path to = join(destination, relative);

    platform::OwnedFd made;
    int into = destination_top->get();
    if (!relative.empty()) {
      // The parent was made when the folder that listed this one was processed, because a folder
      // is pushed only while its parent is being read.
      auto parent = platform::open_folder_beneath(destination_top->get(), relative.parent_path());
      if (!parent) return unexpected(io_error("create directory", to, parent.error()));
      const stdfs::path name = relative.filename();
      // mkdirat has no EEXIST fallback here, since everything below the new top was created by
      // this copy.
      if (::mkdirat(parent->get(), name.c_str(), 0777) != 0) {
        return unexpected(io_error("create directory", to, IoError::last()));
      }
      made = platform::OwnedFd(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.get() < 0) return unexpected(io_error("create directory", to, IoError::last()));
      into = made.get();
    }

    auto opened = platform::open_beneath(source_top.get(), relative, O_RDONLY | O_DIRECTORY);
    if (!opened) return unexpected(io_error("read", from, opened.error()));
    Listing listing(std::move(*opened));
    if (!listing.is_open()) return unexpected(io_error("read", from, IoError::last()));
    while (const dirent* entry = listing.next()) {
      // Counts every entry across the whole tree, including folders and skipped links, not just
      // copied files.
      if (++entries > kMaxCopyEntries) {
        return unexpected(
            ToolError::message(fmt::format("stopped after {} entries; copy smaller directories", kMaxCopyEntries)));
      }
      const stdfs::path entry_source = from / entry->d_name;
      auto kind = kind_of(listing, *entry);
      if (!kind) return unexpected(io_error("copy", entry_source, kind.error()));
      if (*kind == EntryKind::Link) continue;  // neither followed nor copied
      if (*kind == EntryKind::Folder) {
        pending.push_back(relative / entry->d_name);
        continue;
      }
      // Folders below the top are new, so their names are never taken by anything of the user's.
      auto copied =
          platform::copy_file_at(listing.fd(), entry->d_name, into, entry->d_name, platform::CopyMode::CreateNew);
      if (!copied) return unexpected(io_error("copy", entry_source, copied.error()));
      ++files;
    }
    // Set only by a failed readdir, because next() clears errno before each call.
    if (errno != 0) return unexpected(io_error("read", from, IoError::last()));
  }
  // Counts copied files only; folders are not included.
  return files;
}

// With replace, a plain rename is used. Without it, RENAME_NOREPLACE is tried first, and EINVAL or
// ENOSYS means the file system lacks it, so the code falls back to checking the name and then
// renaming.
Expected<void, IoError> rename_from(int source_folder, const char* source, int destination_folder,
                                    const char* destination, bool replace) {
  if (replace) {
    if (::renameat(source_folder, source, destination_folder, destination) != 0) return unexpected(IoError::last());
    return {};
  }
  if (::renameat2(source_folder, source, destination_folder, destination, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return unexpected(IoError::last());
  // A file system without RENAME_NOREPLACE: the name is checked just before a plain rename.
  struct stat info {};
  if (::fstatat(destination_folder, destination, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return unexpected(IoError::from_errno(EEXIST));
  }
  if (::renameat(source_folder, source, destination_folder, destination) != 0) return unexpected(IoError::last());
  return {};
}

}  // namespace

Expected<std::uint64_t, ToolError> copy_tree_at(const ReachedPlace& source, const ReachedPlace& destination,
                                                bool overwrite) {
  return copy_tree_from(source.folder.get(), source.name.c_str(), source.path, destination.folder.get(),
                        destination.name.c_str(), destination.path, overwrite);
}

// The source folder must already exist (Leave), while missing destination folders are created
// (Create). A negative destination descriptor means a folder could not be made, and absent_folder
// holds the errno reported against the parent path.
Expected<ReachedTransfer, ToolError> reach_transfer(const std::vector<stdfs::path>& roots, const Transfer& transfer,
                                                    bool overwrite) {
  auto source = reach_place(roots, transfer.source, MissingFolders::Leave);
  if (!source) return unexpected(std::move(source.error()));
  if (!source->exists) {
    return unexpected(ToolError::message(fmt::format("{} does not exist", transfer.source.resolved.display())));
  }
  const stdfs::path& path = transfer.destination.resolved.path;
  auto destination = reach_place(roots, transfer.destination, MissingFolders::Create);
  if (!destination) return unexpected(std::move(destination.error()));
  if (destination->folder.get() < 0) {
    return unexpected(
        io_error("create directory", path.parent_path(), IoError::from_errno(destination->absent_folder)));
  }
  if (auto checked = check_destination_at(destination->folder.get(), destination->name.c_str(), path, overwrite);
      !checked) {
    return unexpected(std::move(checked.error()));
  }
  return ReachedTransfer{std::move(*source), std::move(*destination)};
}

Expected<void, IoError> rename_at(const ReachedPlace& source, const ReachedPlace& destination, bool replace) {
  return rename_from(source.folder.get(), source.name.c_str(), destination.folder.get(), destination.name.c_str(),
                     replace);
}

}  // namespace quorvel::tools::fs
