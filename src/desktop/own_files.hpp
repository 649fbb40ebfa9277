#pragma once
// The desktop's small file chores: our folders created private to the user, whole small files
// written atomically, and the guarded recursive removal the uninstaller uses.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::desktop {

/// mkdir -p; the folders it creates get mode 0700. An existing folder is success.
Expected<void, common::IoError> create_private_folders(const std::filesystem::path& folder);

/// Writes `text` as the whole file: a temporary file beside it (created with `mode`), flushed,
/// renamed over the target. A failure leaves the target as it was and removes the temporary file.
Expected<void, common::IoError> write_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                      mode_t mode);

/// Whether `folder` is one that the program may remove whole: absolute, at least three
/// components below the root, its last component `own_name`, and neither the root nor the home
/// folder. The uninstaller removes nothing recursively that fails this test, so a damaged
/// environment (HOME=/, XDG_DATA_HOME=/home) can never make it empty a foreign folder.
bool is_removable_own_folder(const std::filesystem::path& folder, std::string_view own_name);

/// Removes `folder` with everything in it (symbolic links inside are removed, never followed),
/// after is_removable_own_folder; a folder that does not exist is success.
Expected<void, common::Error> remove_own_folder(const std::filesystem::path& folder, std::string_view own_name);

}  // namespace quorvel::desktop
