#pragma once
// The blocking walk of search_files: every entry below a folder whose path or name matches, one
// per line relative to the folder, then a one-line footer.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "common/expected.hpp"
#include "tools/search/name_glob.hpp"

namespace quorvel::tools::search {

/// Plain text looked for anywhere in an entry's name, both lower-cased by the full Unicode
/// mapping.
struct NameSubstring {
  std::string lowered;
};

/// The test built once per call from the trimmed pattern: a glob tried on the relative path,
/// then on the name; or a piece of the name.
using NameMatcher = std::variant<NameGlob, NameSubstring>;

/// The text lower-cased by the full Unicode mapping (as g_utf8_strdown does); invalid UTF-8 is
/// replaced first.
std::string lower_case(std::string_view text);

/// The matcher for a trimmed, non-empty pattern: a glob when it holds `[`, `{`, `*` or `?`.
/// The error is "invalid glob: {}".
Expected<NameMatcher, std::string> build_name_matcher(std::string_view pattern);

/// Bytes of the output budget kept back for the footer.
inline constexpr std::size_t kFooterReserve = 256;

/// The reply text: the matching entries in walk order (folders with a trailing `/`, the root
/// never), at most `limit` of them and as many as fit in `max_output_bytes` less the reserve,
/// then a blank line and the footer. Unreadable folders and entries are skipped. A set `stop`
/// ends the walk early (the reply is then dropped by the caller). Blocking; never fails.
std::string find_files(const NameMatcher& matcher, const std::string& root, std::size_t limit,
                       std::size_t max_output_bytes, bool include_hidden, const std::atomic<bool>* stop = nullptr);

}  // namespace quorvel::tools::search
