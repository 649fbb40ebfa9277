/*
 * Formats paths and I/O failures for the file tools' messages. quoted_path escapes a path's
 * display text for embedding, io_error prefixes a system error with the action and path, and
 * at_path appends the quoted path to an existing error's text.
 */
#include "tools/fs/io_error.hpp"

#include <fmt/format.h>

#include "policy/path_policy.hpp"

namespace quorvel::tools::fs {

std::string quoted_path(const std::filesystem::path& path) {
  const std::string text = display_path(path);
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += fmt::format("\\u{{{:x}}}", byte);
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

ToolError io_error(std::string_view verb, const std::filesystem::path& path, common::IoError error) {
  return ToolError::io(fmt::format("cannot {} {}", verb, display_path(path)), std::move(error));
}

common::IoError at_path(const common::IoError& error, const std::filesystem::path& path) {
  return common::IoError::from_kind(fmt::format("{} at path {}", error.text(), quoted_path(path)));
}

}  // namespace quorvel::tools::fs
