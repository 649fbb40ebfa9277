/*
 * Turns a walked path into the path shown to the caller, stripping the root prefix only where it
 * ends at a component boundary.
 */
#include "tools/search/relative_path.hpp"

#include "common/utf.hpp"

namespace quorvel::tools::search {

std::string relative_slash_path(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::string_view rel = path;
  if (path.starts_with(root)) {
    const std::string_view rest = path.substr(root.size());
    if (rest.empty()) {
      rel = rest;
    } else if (root.ends_with('/')) {
      rel = rest;  // the root is "/"
    } else if (rest.front() == '/') {
      // With root /a/b and path /a/bc, rel stays the whole path, so the slash loop below leaves it
      // untouched.
      rel = rest.substr(1);
    }
  }
  while (rel.starts_with('/') && rel != path) rel.remove_prefix(1);
  return common::utf8_lossy(rel);
}

}  // namespace quorvel::tools::search
