#pragma once
// A place in the file system held open: the O_PATH descriptor of what a check looked at, with the
// path it was reached by (no link left in it). A kernel domain grants what its places hold, never
// what a path leads to later: a folder moved away after its checks is still the folder granted,
// and a link put at its path is not followed.
//
// hold_path() reaches a place one component at a time from "/", never following a link it was not
// allowed to: a link whose folder a contained program may change (a workspace root, /tmp, a
// cache) could be put there between two starts, so it is not followed at all; the user's own
// links elsewhere (~/.cargo -> /data/cargo, /bin -> usr/bin) are. Missing folders may be made on
// the way, each in the folder held just before (mkdirat, then opened without following a link),
// so a folder is never made where a link leads.
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::platform {

class HeldPlace {
 public:
  /// Takes `fd`, an O_PATH descriptor of what `path` led to when it was opened.
  HeldPlace(int fd, std::filesystem::path path, bool folder);

  /// The descriptor; valid as long as any copy of this place lives.
  int fd() const noexcept { return *fd_; }
  /// The path it was reached by, with no link in it (as it was then: the place may have moved).
  const std::filesystem::path& path() const noexcept { return path_; }
  bool is_folder() const noexcept { return folder_; }

 private:
  // Copies share the descriptor: one open file however many of a domain's rules name the place.
  std::shared_ptr<const int> fd_;
  std::filesystem::path path_;
  bool folder_ = false;
};

/// Whether `inner` is `outer` or lies below it (both absolute and normal, "/w/" counting as
/// "/w"). Compared as text: a domain makes a few hundred of these comparisons.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) noexcept;

/// How hold_path treats links and missing folders.
struct WalkRules {
  /// Whether a link held in the folder (real path) may be followed; none: every link is.
  std::function<bool(const std::filesystem::path& folder)> may_follow_in;
  /// No link is followed anywhere (a path checked to hold none).
  bool follow_no_link = false;
  /// Missing folders are made (mode 0777 less the umask) on the way and at the end.
  bool make_missing = false;
  /// When given, the folders (real paths) that held the links followed, for a check afterwards.
  std::vector<std::filesystem::path>* followed_in = nullptr;
};

/// Why hold_path reached nothing.
struct WalkFailure {
  enum class Kind {
    Missing,  // a component does not exist (or is not a folder, or may not be entered)
    Refused,  // a link the rules do not follow; `at` is the link's path
    Failed,   // another error, in `error`
  };
  Kind kind = Kind::Missing;
  std::filesystem::path at;
  common::IoError error;
};

/// Holds what the absolute `path` leads to under `rules`. Blocking.
Expected<HeldPlace, WalkFailure> hold_path(const std::filesystem::path& path, const WalkRules& rules = {});

/// Holds what each of `paths` leads to, every link followed (places nobody but root may change,
/// such as the system folders and the devices); one that leads nowhere is left out. Blocking.
std::vector<HeldPlace> hold_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace quorvel::platform
