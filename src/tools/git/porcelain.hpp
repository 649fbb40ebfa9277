#pragma once
// git_status's reading of `git status --porcelain=v2 --branch`: the branch headers and the four
// lists of paths, and the two ways the result is shown (text and structured value).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tools::git {

struct StatusReport {
  std::string branch;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::vector<std::string> staged;
  std::vector<std::string> unstaged;
  std::vector<std::string> untracked;
  std::vector<std::string> conflicted;

  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

/// Reads git's porcelain-v2 output. Never fails: a line of no known form is skipped, a header
/// whose numbers do not read gives 0. Paths are kept as git printed them (quoted names stay
/// quoted); an ordinary entry keeps everything after its 8th space as the path, a moved entry
/// everything after its 9th up to the tab, an unmerged one everything after its 10th.
StatusReport parse_porcelain_v2(std::string_view output);

/// "On branch {}" with the upstream and its counts when there is one, then the non-empty groups
/// (Conflicted, Staged, Not staged, Untracked), or "Working tree clean." when all are empty.
std::string render_status_text(const StatusReport& report);

/// The report as a JSON object, keys in byte order.
nlohmann::json status_json(const StatusReport& report);

}  // namespace quorvel::tools::git
