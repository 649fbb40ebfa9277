#pragma once
// The gitlinks of a repository's index: the paths where git keeps another repository (a
// submodule, or a repository embedded in the work tree without `.gitmodules`). git status and git
// diff descend into each one that is checked out and run git there under that repository's own
// configuration, so the look at a repository reads them. The index is read directly (versions 2,
// 3 and 4): a second git run over every entry would cost as much as a quarter of the status
// itself on a large tree.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace quorvel::tools::git {

/// The paths of the index's gitlink entries, in index order, for object names of `hash_size`
/// bytes (20 for SHA-1, 32 for SHA-256); an error text when the bytes are not an index this
/// reader knows whole (another version, a split index whose entries live in a shared file, an
/// entry that runs past the end), since nothing then clears the repository. What is kept stays
/// bounded whatever the index holds: a name longer than PATH_MAX - 1 bytes, or gitlinks whose
/// names come to more than 4 MiB, give an error text too.
Expected<std::vector<std::string>, std::string> index_gitlinks(std::string_view index, std::size_t hash_size = 20);

}  // namespace quorvel::tools::git
