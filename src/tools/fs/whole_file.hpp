#pragma once
// The one way the file tools read a whole file: opened without blocking, regular files only, and
// never more than a given limit plus one byte, whatever the file's metadata claims. A FIFO, a
// device such as /dev/zero or a /proc file (which reports size 0) can neither hang the reading
// thread nor fill memory.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// Why a whole-file read failed.
struct WholeFileError {
  enum class Kind {
    Open,        // the file could not be opened (missing, no access, ...): `io`
    Directory,   // it is a folder
    NotRegular,  // a FIFO, socket or device
    TooLarge,    // more than the limit: `size` is its size, or the bytes seen when it grew while read
    Read,        // reading failed: `io`
  };
  Kind kind = Kind::Open;
  common::IoError io;
  std::uint64_t size = 0;
};

/// "{} is not a regular file": what the file tools say when asked to read a FIFO, socket or device.
std::string not_regular_text(const std::filesystem::path& path);

/// The file tools' error for a failed whole-file read of `path`, for every kind but TooLarge
/// (whose text each tool words itself): "cannot read {path}: {system error}" when opening or
/// reading failed or the path is a folder (EISDIR), and not_regular_text for a FIFO, socket or
/// device.
tools::ToolError whole_file_error(const std::filesystem::path& path, const WholeFileError& error);

/// Reads the whole regular file at `path`, following links. Blocking; at most `limit` bytes are
/// returned and at most `limit` + 1 are ever read.
Expected<std::string, WholeFileError> read_whole_file(const std::filesystem::path& path, std::uint64_t limit);

/// The same for the entry `name` of the open folder `folder`, never following a link at `name`.
Expected<std::string, WholeFileError> read_whole_file_at(int folder, const std::string& name, std::uint64_t limit);

}  // namespace quorvel::tools::fs
