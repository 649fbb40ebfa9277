/*
 * Turns a whole-file read from an open folder into decoded text or into a message for the
 * assistant. A folder points to fs_list, and a file above the limit points to search_content with
 * both sizes. Bytes that decode_owned_text rejects are called binary, and open, read and
 * non-regular failures are worded by whole_file_error.
 */
#include "tools/fs/text_file.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "tools/fs/io_error.hpp"
#include "tools/fs/whole_file.hpp"

namespace quorvel::tools::fs {

namespace {

Expected<DecodedText, ToolError> decode_read(Expected<std::string, WholeFileError> bytes,
                                             const std::filesystem::path& path, std::uint64_t limit) {
  if (!bytes) {
    const WholeFileError& error = bytes.error();
    // Every kind is listed, so the three without their own text fall through to whole_file_error.
    switch (error.kind) {
      case WholeFileError::Kind::Directory:
        return unexpected(
            ToolError::message(fmt::format("{} is a directory; use fs_list to see its contents", display_path(path))));
      case WholeFileError::Kind::TooLarge:
        return unexpected(ToolError::message(
            fmt::format("{} is {} bytes, above the {}-byte limit for text tools; use search_content to find the "
                        "relevant part",
                        display_path(path), error.size, limit)));
      case WholeFileError::Kind::Open:
      case WholeFileError::Kind::Read:
      case WholeFileError::Kind::NotRegular: break;
    }
    return unexpected(whole_file_error(path, error));
  }
  auto decoded = decode_owned_text(std::move(*bytes));
  // Any rejection by decode_owned_text is reported as a binary file, whatever its cause.
  if (!decoded) return unexpected(ToolError::message(fmt::format("{} is a binary file, not text", display_path(path))));
  return std::move(*decoded);
}

}  // namespace

Expected<DecodedText, ToolError> read_text_file_at(int folder, const std::string& name,
                                                   const std::filesystem::path& path, std::uint64_t limit) {
  return decode_read(read_whole_file_at(folder, name, limit), path, limit);
}

}  // namespace quorvel::tools::fs
