#include "tools/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>

#include "tools/run_blocking.hpp"
#include "tools/fs/io_error.hpp"
#include "tools/fs/whole_file.hpp"

namespace quorvel::tools::fs {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kNameLength = 6;

/// wyrand: a small, fast, non-cryptographic generator; names only have to differ between tries.
struct WyRand {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0xa0761d6478bd642fULL;
    const unsigned __int128 t = static_cast<unsigned __int128>(state) * (state ^ 0xe7037ed1a0b428dbULL);
    return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
  }
  /// A uniform index below `bound` (Lemire's multiply-shift, redrawing the few biased values).
  std::size_t below(std::uint64_t bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    for (;;) {
      const unsigned __int128 m = static_cast<unsigned __int128>(next()) * bound;
      if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::size_t>(m >> 64);
    }
  }
};

bool os_random(std::uint64_t& out) {
  return ::getrandom(&out, sizeof out, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof out);
}

WyRand& thread_generator() {
  thread_local WyRand generator = [] {
    std::uint64_t seed = 0;
    if (!os_random(seed)) {
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             std::hash<std::thread::id>{}(std::this_thread::get_id());
    }
    return WyRand{seed};
  }();
  return generator;
}

std::string draw_name(WyRand& rng) {
  std::string name = ".quorvel-";
  for (std::size_t i = 0; i < kNameLength; ++i) name += kNameChars[rng.below(kNameChars.size())];
  name += ".tmp";
  return name;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

/// The permission bits a new file gets: 0666 less the process's umask, read from /proc because
/// umask() can only be read by changing it, which races with other threads creating files.
mode_t new_file_mode() {
  mode_t mask = 022;
  if (auto status = read_whole_file("/proc/self/status", 64 * 1024)) {
    const auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      mode_t parsed = 0;
      std::size_t i = at + 7;
      while (i < status->size() && ((*status)[i] == ' ' || (*status)[i] == '\t')) ++i;
      bool any = false;
      while (i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7') {
        parsed = static_cast<mode_t>(parsed * 8 + static_cast<mode_t>((*status)[i] - '0'));
        ++i;
        any = true;
      }
      if (any) mask = parsed & 0777;
    }
  }
  return 0666 & ~mask;
}

/// Moves the temporary file onto the target in the same folder without ever replacing an existing file.
int rename_no_replace(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link also fails when the name exists.
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, from.c_str(), 0);
  return 0;
}

}  // namespace

std::string already_exists_text(const stdfs::path& path) {
  return fmt::format("{} already exists; use mode overwrite or fs_edit", display_path(path));
}

namespace detail {

TempNameSource default_temp_names() {
  // Each write forks its own generator off the thread's one, so a reseed stays local to it.
  auto rng = std::make_shared<WyRand>(WyRand{thread_generator().next()});
  return TempNameSource{
      [rng] { return draw_name(*rng); },
      [rng] {
        std::uint64_t seed = 0;
        if (os_random(seed)) rng->state = seed;
      },
  };
}

namespace {

/// The write itself, through the open folder `folder` (shown as `shown_folder`) onto the entry
/// `name` there; `path` names the target in messages.
Expected<void, ToolError> write_in_folder(int folder, const stdfs::path& shown_folder, const std::string& name,
                                          const stdfs::path& path, std::string_view bytes, ReplaceMode mode,
                                          TempNameSource& names) {
  Fd temp;
  std::string temp_name;
  stdfs::path temp_path;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTempAttempts) {
      return unexpected(io_error("create a temporary file in", shown_folder,
                                 at_path(common::IoError::from_kind("too many temporary files exist"), shown_folder)));
    }
    if (attempt == 3) names.reseed();
    temp_name = names.draw();
    temp_path = shown_folder / temp_name;
    temp.fd = ::openat(folder, temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (temp.fd >= 0) break;
    if (errno == EEXIST || errno == EADDRINUSE) continue;
    return unexpected(
        io_error("create a temporary file in", shown_folder, at_path(common::IoError::last(), temp_path)));
  }

  // From here on a failure removes the temporary file before its descriptor is closed.
  auto fail = [&](ToolError error) -> Expected<void, ToolError> {
    ::unlinkat(folder, temp_name.c_str(), 0);
    return unexpected(std::move(error));
  };

  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(io_error("write", temp_path, at_path(common::IoError::last(), temp_path)));
    }
    if (wrote == 0) {
      return fail(
          io_error("write", temp_path, at_path(common::IoError::from_kind("failed to write whole buffer"), temp_path)));
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(temp.fd) != 0) return fail(io_error("write", temp_path, common::IoError::last()));

  // The new file keeps the permission bits of the file it replaces, never more; a file without
  // any write bit is read-only and is not replaced (root could, but the user said no).
  mode_t bits = 0;
  struct stat old {};
  if (mode == ReplaceMode::Replace && ::fstatat(folder, name.c_str(), &old, 0) == 0) {
    if ((old.st_mode & 0222) == 0) return fail(io_error("replace", path, common::IoError::from_errno(EACCES)));
    bits = old.st_mode & 0777;
  } else {
    bits = new_file_mode();
  }
  if (::fchmod(temp.fd, bits) != 0) return fail(io_error("replace", path, common::IoError::last()));

  if (mode == ReplaceMode::CreateNew) {
    const int error = rename_no_replace(folder, temp_name, name);
    if (error == EEXIST) return fail(ToolError::message(already_exists_text(path)));
    if (error != 0) return fail(io_error("replace", path, common::IoError::from_errno(error)));
  } else if (::renameat(folder, temp_name.c_str(), folder, name.c_str()) != 0) {
    return fail(io_error("replace", path, common::IoError::last()));
  }
  return {};
}

}  // namespace

Expected<void, ToolError> atomic_write_at(const ReachedPlace& place, std::string_view bytes, ReplaceMode mode,
                                          TempNameSource names) {
  if (place.folder.get() < 0) {
    const stdfs::path parent = place.path.parent_path();
    return unexpected(io_error("create directory", parent, common::IoError::from_errno(place.absent_folder)));
  }
  return write_in_folder(place.folder.get(), place.path.parent_path(), place.name, place.path, bytes, mode, names);
}

}  // namespace detail

Expected<void, ToolError> atomic_write_at(const ReachedPlace& place, std::string_view bytes, ReplaceMode mode) {
  return detail::atomic_write_at(place, bytes, mode, detail::default_temp_names());
}

asio::awaitable<Expected<void, ToolError>> atomic_write_approved(std::vector<stdfs::path> roots, ApprovedPlace place,
                                                                 std::string bytes, ReplaceMode mode) {
  auto job = [roots = std::move(roots), place = std::move(place), bytes = std::move(bytes),
              mode]() -> Expected<void, ToolError> {
    auto reached = reach_place(roots, place, MissingFolders::Create);
    if (!reached) return unexpected(std::move(reached.error()));
    return atomic_write_at(*reached, bytes, mode);
  };
  auto writing = run_blocking(std::move(job));
  auto written = co_await std::move(writing);
  co_return written;
}

}  // namespace quorvel::tools::fs
