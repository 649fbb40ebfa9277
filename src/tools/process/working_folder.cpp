/*
 * Resolves a command's working folder through the tool path policy, then requires the result to be
 * a directory.
 */
#include "tools/process/working_folder.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "tools/authorize.hpp"

namespace quorvel::tools::process {

std::string not_a_directory(const policy::ResolvedPath& path) {
  return fmt::format("{} is not a directory", path.display());
}

Expected<policy::ResolvedPath, ToolError> working_folder(const ToolContext& context,
                                                         const std::optional<std::string>& cwd) {
  auto resolved = resolve_tool_path(context, cwd);
  if (!resolved) return resolved;
  struct stat info {};
  // stat follows links, so a link to a folder passes; a failed stat and a non-folder get the same
  // message.
  if (::stat(resolved->path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return unexpected(ToolError::message(not_a_directory(*resolved)));
  }
  return resolved;
}

}  // namespace quorvel::tools::process
