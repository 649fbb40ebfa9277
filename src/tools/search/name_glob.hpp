#pragma once
// The glob dialect of search_files: case-insensitive, `*` and `?` crossing `/` (so `*.ts` finds
// a file at any depth), `**` as a whole component spanning folders, `[...]` classes (`!` or `^`
// negating) and `{a,b}` alternatives; a backslash is not an escape but stands for `/`. A glob is
// translated once into an RE2 expression, so matching takes time linear in the path whatever the
// pattern.
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace re2 {
class RE2;
}

namespace quorvel::tools::search {

class NameGlob {
 public:
  /// Compiles a pattern; the error describes the fault ("unclosed character class; missing ']'").
  static Expected<NameGlob, std::string> compile(std::string_view pattern);

  /// Whether the whole text matches. The text should be valid UTF-8.
  bool matches(std::string_view text) const;

  /// The RE2 expression the glob was translated into.
  const std::string& expression() const;

 private:
  explicit NameGlob(std::shared_ptr<const re2::RE2> regex) : regex_(std::move(regex)) {}
  std::shared_ptr<const re2::RE2> regex_;
};

/// The characters that make a search_files pattern a glob rather than plain text.
bool is_glob_pattern(std::string_view pattern);

/// Translates a glob into the body of an RE2 expression (without anchors or flags).
Expected<std::string, std::string> glob_to_regex(std::string_view pattern);

}  // namespace quorvel::tools::search
