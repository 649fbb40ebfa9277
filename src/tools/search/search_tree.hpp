#pragma once
// The blocking body of search_content: the pattern and the include globs compiled, the tree
// walked, each plain file searched, and the reply with its footer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::search {

/// What to look for and where, as the call's arguments give it.
struct ContentQuery {
  std::string pattern;
  bool literal = false;
  /// Absent: smart case.
  std::optional<bool> case_sensitive;
  std::vector<std::string> include;
  std::uint64_t context = 0;
  std::uint64_t offset = 0;
  bool include_hidden = false;
};

/// The most context lines shown on each side of a match.
inline constexpr std::uint64_t kMaxContextLines = 5;

/// The reply text for a search below `root` (a folder, or one file) showing at most `limit`
/// matching lines within `max_output_bytes`; an invalid-arguments error for a pattern or an
/// include glob that does not compile. Unreadable folders and files are skipped. A set `cancel`
/// ends the walk and the reading early. Blocking.
Expected<std::string, ToolError> search_tree(const ContentQuery& query, const std::string& root, std::uint64_t limit,
                                             std::size_t max_output_bytes, const std::atomic<bool>* cancel = nullptr);

}  // namespace quorvel::tools::search
