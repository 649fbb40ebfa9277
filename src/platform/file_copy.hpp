#pragma once
// Copying one regular file: the source is opened without following a link, the contents are
// moved by the kernel where it can (copy_file_range, else read and write), and the copy keeps the
// source's permission bits and modification time.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::platform {

/// What happens to a destination name that is already taken.
enum class CopyMode : std::uint8_t {
  /// The destination must not exist: a taken name, a dangling link included, fails with EEXIST
  /// and is left alone.
  CreateNew,
  /// The copy is made in a hidden temporary file beside the destination and renamed over it, so
  /// an existing file (or a link standing there) is replaced as a whole and never written through.
  Replace,
};

/// The error text when the destination is the source itself under another name (a hard link):
/// copying would empty the one file both names share.
inline constexpr std::string_view kSameFileText = "the source and the destination are the same file";
/// The error text when the source is a directory, a device, a FIFO or a socket.
inline constexpr std::string_view kNotRegularText = "the source is not a regular file";

/// Copies the regular file at `source` to `destination`. A source that is a symbolic link fails
/// (ELOOP); a source that is not a regular file fails with kNotRegularText; under Replace a
/// destination that is the same file as the source fails with kSameFileText. On failure nothing
/// of the copy is left behind. Blocking.
Expected<void, common::IoError> copy_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                          CopyMode mode);

/// The same with each path taken relative to an open folder (openat's rules: AT_FDCWD, or an
/// open folder and a name in it). The temporary file of Replace is made beside the destination,
/// in `to_folder`, so a copy through open folders never leaves them. Blocking.
Expected<void, common::IoError> copy_file_at(int from_folder, const std::filesystem::path& source, int to_folder,
                                             const std::filesystem::path& destination, CopyMode mode);

}  // namespace quorvel::platform
