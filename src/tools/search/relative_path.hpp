#pragma once
// The path of a walked entry as the search tools show it: relative to the searched folder, with
// `/` between components.
#include <string>
#include <string_view>

namespace quorvel::tools::search {

/// `path` relative to `root`, component by component: the root itself gives the empty text, a
/// path that does not lie below the root is kept whole. The result is valid UTF-8 (a name that is
/// not is shown lossily). A backslash is an ordinary character of a Linux name and stays as it is.
std::string relative_slash_path(std::string_view root, std::string_view path);

}  // namespace quorvel::tools::search
