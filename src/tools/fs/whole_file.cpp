#include "tools/fs/whole_file.hpp"

#include "tools/fs/io_error.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quorvel::tools::fs {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A large buffer is fresh memory, and read() would otherwise take one page fault per 4 KiB page
// it fills: ask for huge pages (a hint; transparent huge pages are often on for madvise only) and
// fault in what is left in one call. Both are hints: a kernel without them changes nothing.
void prepare_pages(char* data, std::size_t size) {
  constexpr std::size_t kWorthIt = 1 << 20;
  if (size < kWorthIt) return;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (last <= first) return;
  void* const start = reinterpret_cast<void*>(first);
  ::madvise(start, last - first, MADV_HUGEPAGE);
  ::madvise(start, last - first, MADV_POPULATE_WRITE);
}

// Gives the buffer `size` bytes without filling them: read() fills them, and only what it filled
// is kept. (Zero-filling 16 MiB first cost about as much as reading it.) The operation returns
// `size` rather than the count it is given: libstdc++ 12 hands it the grown capacity (twice the old
// one when that is larger than `size`), which would make the string longer than asked.
void grow_for_reading(std::string& data, std::size_t size) {
  data.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  prepare_pages(data.data(), size);
}

WholeFileError failure(WholeFileError::Kind kind, common::IoError io = {}, std::uint64_t size = 0) {
  return WholeFileError{kind, std::move(io), size};
}

}  // namespace

std::string not_regular_text(const std::filesystem::path& path) {
  return fmt::format("{} is not a regular file", display_path(path));
}

ToolError whole_file_error(const std::filesystem::path& path, const WholeFileError& error) {
  switch (error.kind) {
    case WholeFileError::Kind::Directory: return io_error("read", path, common::IoError::from_errno(EISDIR));
    case WholeFileError::Kind::NotRegular: return ToolError::message(not_regular_text(path));
    case WholeFileError::Kind::Open:
    case WholeFileError::Kind::Read:
    case WholeFileError::Kind::TooLarge: break;
  }
  return io_error("read", path, error.io);
}

namespace {

Expected<std::string, WholeFileError> read_from(int folder, const char* name, int flags, std::uint64_t limit) {
  // O_NONBLOCK keeps open() of a FIFO from waiting for a writer; it changes nothing for the
  // regular files that are actually read.
  Fd file{::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags)};
  if (file.fd < 0) return unexpected(failure(WholeFileError::Kind::Open, common::IoError::last()));

  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return unexpected(failure(WholeFileError::Kind::Read, common::IoError::last()));
  if (S_ISDIR(info.st_mode)) return unexpected(failure(WholeFileError::Kind::Directory));
  if (!S_ISREG(info.st_mode)) return unexpected(failure(WholeFileError::Kind::NotRegular));
  const auto reported = static_cast<std::uint64_t>(info.st_size);
  if (reported > limit) return unexpected(failure(WholeFileError::Kind::TooLarge, {}, reported));

  // The size is only a hint (files in /proc say 0, a file may grow meanwhile): read until the end,
  // stopping after limit + 1 bytes.
  std::string data;
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  grow_for_reading(data, static_cast<std::size_t>(std::min<std::uint64_t>(reported + 1, cap)));
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used >= cap) break;
      grow_for_reading(data, static_cast<std::size_t>(std::min<std::uint64_t>(used + std::max(used, kChunk), cap)));
    }
    const ssize_t got = ::read(file.fd, data.data() + used, data.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(failure(WholeFileError::Kind::Read, common::IoError::last()));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > limit) return unexpected(failure(WholeFileError::Kind::TooLarge, {}, used));
  data.resize(used);
  return data;
}

}  // namespace

Expected<std::string, WholeFileError> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
  return read_from(AT_FDCWD, path.c_str(), 0, limit);
}

Expected<std::string, WholeFileError> read_whole_file_at(int folder, const std::string& name, std::uint64_t limit) {
  return read_from(folder, name.c_str(), O_NOFOLLOW, limit);
}

}  // namespace quorvel::tools::fs
