/*
 * Searches a PATH value for a bare program name. The value is split on ':', relative and empty
 * entries are skipped, and the first directory whose entry joined with the name is an executable
 * regular file wins. The one-argument overload only fetches PATH from the environment and hands it
 * to the same search.
 */
#include "platform/find_in_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorvel::platform {

namespace {

bool is_executable_file(const std::string& candidate) {
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Root may execute any file with at least one execute bit; access() says so for everyone.
  return (info.st_mode & 0111) != 0 && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  // The `<=` lets a trailing empty entry be visited and then skipped: for "/bin:" the loop sees
  // "/bin", then "" at start 5 (the size), then stops once start becomes 6.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view entry = path_value.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry.front() != '/') continue;
    std::string candidate(entry);
    // A slash is added only when the entry lacks one: "/usr/bin/" and "/usr/bin" with "git" both
    // give "/usr/bin/git".
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    if (is_executable_file(candidate)) return std::filesystem::path(std::move(candidate));
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path_value = std::getenv("PATH");
  if (path_value == nullptr) return std::nullopt;
  return find_in_path(name, path_value);
}

}  // namespace quorvel::platform
