#pragma once
// The pattern of search_content as an RE2 expression: the case mode (explicit, or smart case),
// literal text or a regular expression, and the options that keep every match inside one line so
// whole buffers can be searched at once, unless the pattern says where the searched text begins
// or ends: those are searched one line at a time.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace re2 {
class RE2;
}

namespace quorvel::tools::search {

/// What smart case looks at: whether the pattern has a literal character at all, and whether
/// one of them is upper case. Literal characters are plain characters, escaped characters
/// (`\.`, `\x41`) and the characters and range ends of bracketed classes; the letters of escape
/// sequences, class names, group flags and repetition counts are not. With `literal` every
/// character counts.
struct LiteralFacts {
  bool any = false;
  bool upper = false;
};
LiteralFacts literal_facts(std::string_view pattern, bool literal);

/// Case-insensitive when asked, or under smart case (`case_sensitive` absent) when the pattern
/// has a literal character and none is upper case.
bool is_case_insensitive(std::string_view pattern, bool literal, std::optional<bool> case_sensitive);

/// Whether the pattern must be matched against each line on its own. `\A`, `\z`, and `^` or `$`
/// once `(?-m)` has turned multi-line mode off, anchor at the start or end of the text RE2 is
/// given: a line in a line-by-line search, but the start of the region in a block search.
/// `\C` matches any byte, a line end included, so it could join two lines. Errs on the safe side:
/// the text of such an escape or flag counts wherever it stands (inside `\Q...\E` or a class
/// too), which only costs speed.
bool needs_line_by_line(std::string_view pattern, bool literal);

/// A compiled pattern and how the searcher must apply it.
struct ContentMatcher {
  std::shared_ptr<const re2::RE2> regex;
  /// Match each line on its own (needs_line_by_line); otherwise whole blocks at once.
  bool by_line = false;
};

/// The compiled matcher: `(?m)` so `^` and `$` are line anchors, never_nl so no match crosses a
/// line end, Unicode on. The error is RE2's description of the fault.
Expected<ContentMatcher, std::string> compile_content_pattern(std::string_view pattern, bool literal,
                                                              bool case_insensitive);

}  // namespace quorvel::tools::search
