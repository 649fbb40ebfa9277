#pragma once
// The working folder of a command or a session: the path policy's answer, required to be a
// folder (links followed).
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "policy/path_policy.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::process {

/// "{} is not a directory", with the path's display form.
std::string not_a_directory(const policy::ResolvedPath& path);

/// `cwd` resolved against the workspace (absent: the first root) and checked to be a folder: the
/// path policy's error, or "{} is not a directory" when it is missing, unreadable or no folder.
/// Reads metadata: call it on the blocking pool.
Expected<policy::ResolvedPath, ToolError> working_folder(const ToolContext& context,
                                                         const std::optional<std::string>& cwd);

}  // namespace quorvel::tools::process
