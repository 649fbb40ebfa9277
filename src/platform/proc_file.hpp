#pragma once
// Reading the small text files of /proc and /sys: they report size 0, so they are read until
// their end, never past a bound. A file that vanishes mid-read (a process that exited) is simply
// absent.
#include <cstddef>
#include <optional>
#include <string>

namespace quorvel::platform {

/// The file's bytes, at most `limit` of them (the rest is not read), or none when it cannot be
/// opened or read. Opened O_CLOEXEC and without blocking.
std::optional<std::string> read_proc_file(const char* path, std::size_t limit = 64 * 1024);
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit = 64 * 1024);

/// The bytes of the open file `fd` from where it stands, at most `limit` of them (the rest is not
/// read), or none when a read fails. The descriptor stays open.
std::optional<std::string> read_open_file(int fd, std::size_t limit);

}  // namespace quorvel::platform
