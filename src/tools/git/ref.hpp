#pragma once
// The check every revision, branch name and start point passes before it goes on git's command
// line: it must not read as an option, and holds only the characters of ordinary references,
// revision suffixes and ranges.
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::git {

/// The value unchanged when it is not empty, does not start with `-` and holds only ASCII letters,
/// digits and `._/~^@{}:-+`; otherwise InvalidArguments "`{value}` is not a valid {what}".
Expected<std::string, ToolError> validate_git_ref(std::string_view value, std::string_view what);

}  // namespace quorvel::tools::git
