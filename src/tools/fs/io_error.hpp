#pragma once
// How the file tools name paths in their texts and report a failed file-system operation.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "policy/path_policy.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// The plain display form of a path (the path policy's): its text, with bytes that are not UTF-8
/// shown as U+FFFD.
using policy::display_path;

/// The quoted form of a path: between double quotes, each backslash and double quote preceded by
/// a backslash, control characters written as \u{..}.
std::string quoted_path(const std::filesystem::path& path);

/// The I/O failure of a file tool: "cannot {verb} {path}: {system error}".
ToolError io_error(std::string_view verb, const std::filesystem::path& path, common::IoError error);

/// An error that names the file it happened on: "{error} at path {quoted path}".
common::IoError at_path(const common::IoError& error, const std::filesystem::path& path);

}  // namespace quorvel::tools::fs
