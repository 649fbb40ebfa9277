#pragma once
// The lookup of a bare program name in PATH, used for every child Quorvel starts so that the shell,
// git and the system probes all follow one rule.
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::platform {

/// The first program named `name` in the directories of `path_value` (a PATH value, ':'-separated),
/// or nothing. Only absolute directories are searched: an empty or relative entry would make the
/// answer depend on the working folder (a workspace could plant its own `git`), so it is skipped.
/// A candidate counts when it is, links followed, a regular file this process may execute. A name
/// that is empty or holds a '/' is not a bare name and finds nothing. Never fails: an unreadable
/// candidate counts as absent.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value);

/// The same lookup in the PATH of this process's own environment; nothing when PATH is not set.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace quorvel::platform
