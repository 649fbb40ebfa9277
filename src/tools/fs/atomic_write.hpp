#pragma once
// The whole-file write of the file tools: the new contents go to a temporary file beside the
// target (".quorvel-" + 6 letters or digits + ".tmp", created exclusively with mode 0600), are
// flushed to disk, get the old file's permission bits and are renamed over the target in one
// step. A reader sees the old or the new contents, never a part; a failure leaves the target as it
// was and removes the temporary file.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "tools/fs/approved_place.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// Whether the final rename may replace an existing target.
enum class ReplaceMode { Replace, CreateNew };

/// "{} already exists; use mode overwrite or fs_edit": what a create-new write says when the
/// target exists, both before writing and when the file appears while the write runs.
std::string already_exists_text(const std::filesystem::path& path);

/// Writes `bytes` as the whole contents of the file at a reached place, through its open folder:
/// the temporary file is made there and renamed onto the place's name there. With CreateNew the
/// rename never replaces a file that appeared meanwhile. A place whose folder could not be reached
/// fails with "cannot create directory {parent}". Blocking.
Expected<void, ToolError> atomic_write_at(const ReachedPlace& place, std::string_view bytes,
                                          ReplaceMode mode = ReplaceMode::Replace);

/// After an approval: reaches the approved place again (making missing folders) and writes
/// there, on the blocking pool; a place that changed while the user was asked is not written.
asio::awaitable<Expected<void, ToolError>> atomic_write_approved(std::vector<std::filesystem::path> roots,
                                                                 ApprovedPlace place, std::string bytes,
                                                                 ReplaceMode mode = ReplaceMode::Replace);

namespace detail {

inline constexpr int kTempAttempts = 65536;

/// Where temporary names come from: `draw` gives a fresh name, `reseed` is called once, before
/// the fourth attempt, after three names in a row were taken.
struct TempNameSource {
  std::function<std::string()> draw;
  std::function<void()> reseed;
};

/// The name source the write uses: ".quorvel-XXXXXX.tmp" from a generator forked off a per-thread
/// one; its reseed draws 8 bytes from the kernel's random source.
TempNameSource default_temp_names();

Expected<void, ToolError> atomic_write_at(const ReachedPlace& place, std::string_view bytes, ReplaceMode mode,
                                          TempNameSource names);

}  // namespace detail

}  // namespace quorvel::tools::fs
