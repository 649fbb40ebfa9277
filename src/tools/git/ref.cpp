/*
 * Checks a revision or branch name before git gets it: it must be non-empty, must not start with
 * `-`, and may hold only characters that `allowed` accepts.
 */
#include "tools/git/ref.hpp"

#include <fmt/format.h>

namespace quorvel::tools::git {
namespace {

bool allowed(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '.':
    case '_':
    case '/':
    case '~':
    case '^':
    case '@':
    case '{':
    case '}':
    case ':':
    case '-':
    case '+': return true;
    default: return false;
  }
}

}  // namespace

Expected<std::string, ToolError> validate_git_ref(std::string_view value, std::string_view what) {
  // A leading dash is refused so that git cannot read the value as an option.
  bool valid = !value.empty() && value.front() != '-';
  for (char c : value) valid = valid && allowed(c);
  if (!valid) return unexpected(ToolError::invalid_arguments(fmt::format("`{}` is not a valid {}", value, what)));
  return std::string(value);
}

}  // namespace quorvel::tools::git
