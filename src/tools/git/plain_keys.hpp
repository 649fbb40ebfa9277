#pragma once
// The short list of configuration keys that leave a repository plain: keys whose value git
// neither runs, nor opens as a file, nor uses to pick a helper, a transport or a program of its
// own. What a clone, `git init`, git LFS and common editors write is on it; everything else a
// repository's configuration sets (filters, diff drivers, editors, pagers, credential helpers,
// man viewers, include paths, a work tree elsewhere, ...) makes the repository not plain, so a
// key git adds tomorrow counts as not plain until it is judged.
#include <string_view>

namespace quorvel::tools::git {

/// Whether `key` = `value` leaves a repository plain. `key` is written as git lists it: section
/// and name lower-cased, a subsection as it stands.
bool is_plain_key(std::string_view key, std::string_view value);

/// Whether `url` reaches a remote through one of git's own transports (http, https, ftp, ftps,
/// ssh, git, file, an scp-like host:path or a local path): no `<helper>::` prefix and no scheme
/// that git would hand to a remote helper program.
bool is_ordinary_url(std::string_view url);

}  // namespace quorvel::tools::git
