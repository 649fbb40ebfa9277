#include "tools/git/local_config.hpp"

namespace quorvel::tools::git {

std::vector<std::string> program_config_args() {
  // Included files count as the scope that includes them, so --includes keeps a filter named in
  // an included file from hiding; git leaves includes out by default once a scope is chosen.
  return {
      "config",
      "--null",
      "--show-scope",
      "--includes",
      "--get-regexp",
      "^(filter\\..*\\.(clean|smudge|process)|diff\\..*\\.(textconv|command)|gpg\\..*program|log\\.showsignature)$"};
}

bool names_repository_programs(std::string_view listing) {
  // With --null each entry is "scope\0key\nvalue\0": the scopes are the even fields.
  bool scope_field = true;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\0');
    const std::string_view field = listing.substr(0, end);
    if (scope_field && (field == "local" || field == "worktree")) return true;
    scope_field = !scope_field;
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace quorvel::tools::git
