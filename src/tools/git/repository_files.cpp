/*
 * Looks through a repository's folders for things besides its configuration that could make git
 * run code or read from elsewhere. examine_repository builds one Examiner, whose boundary is
 * either the given roots or the canonical work tree and git folders. It then runs four checks in
 * order: hooks, then links in the git folder together with alternates, then submodule
 * configurations under modules/, then checked-out gitlinks from the index. Each check returns a
 * worded finding or nothing, and the first finding stops the checks after it.
 */
#include "tools/git/repository_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "platform/folders.hpp"
#include "policy/path_policy.hpp"
#include "tools/fs/whole_file.hpp"
#include "tools/git/index_gitlinks.hpp"

namespace quorvel::tools::git {
namespace {

namespace stdfs = std::filesystem;

// Bounds that keep the look short whatever a planted repository holds.
constexpr std::uint64_t kIndexLimit = 512ull * 1024 * 1024;
// Caps on the alternates file, on the modules/ walk (entries in all and nesting depth) and on the
// entries read from each git folder. Going past any cap is itself a finding.
constexpr std::uint64_t kAlternatesLimit = 64 * 1024;
constexpr std::size_t kModulesEntryLimit = 4096;
constexpr int kModulesDepthLimit = 16;
constexpr std::size_t kGitFolderEntryLimit = 4096;

// The hooks each narrower reach can run (githooks(5)).
constexpr std::array<std::string_view, 1> kIndexHooks = {"post-index-change"};
constexpr std::array<std::string_view, 1> kRefHooks = {"reference-transaction"};

std::string shown(const stdfs::path& path) { return policy::display_path(path); }

class Examiner {
 public:
  Examiner(const RepositoryPlaces& places, const std::vector<stdfs::path>& roots)
      : work_tree_(places.work_tree), git_dir_(places.git_dir), common_dir_(places.common_dir) {
    // Given roots replace the repository's own folders entirely. A place that cannot be
    // canonicalized is left out of the boundary, so paths under it count as outside.
    if (!roots.empty()) {
      boundary_ = roots;
    } else {
      for (const std::string* place : {&places.work_tree, &places.git_dir, &places.common_dir}) {
        if (auto canonical = policy::canonicalize_path(*place)) boundary_.push_back(std::move(*canonical));
      }
    }
  }

  // Expects a canonical path, so that links are already resolved when it is compared with each
  // root.
  bool inside(const stdfs::path& canonical) const {
    return std::any_of(boundary_.begin(), boundary_.end(),
                       [&](const stdfs::path& root) { return policy::lies_under(canonical, root); });
  }

  std::optional<std::string> hooks(const HooksFolder& folder, HookReach reach) const {
    // A hooks folder set by the user's own configuration holds the user's hooks, so it gives no
    // finding.
    if (folder.kind == HooksFolder::Kind::Users) return std::nullopt;
    // The default folder, the common git folder's hooks/, is searched for hooks but is not itself
    // tested for lying inside.
    stdfs::path where = common_dir_ / "hooks";
    if (folder.kind == HooksFolder::Kind::Repository) {
      auto path = hooks_path(folder.path);
      // A value that hooks_path cannot place (empty, `~user`, `%(`, or no home folder) becomes a
      // finding rather than a guess.
      if (!path) return fmt::format("the repository's hooks folder {} cannot be placed", folder.path);
      where = std::move(*path);
      // A folder that does not exist holds no hook; one that does must lie inside.
      std::error_code error;
      if (stdfs::exists(where, error)) {
        auto canonical = policy::canonicalize_path(where);
        // A folder that exists but cannot be canonicalized counts as lying outside.
        if (!canonical || !inside(*canonical)) {
          return fmt::format("the repository's hooks folder {} lies outside the workspace", shown(where));
        }
      }
    }
    switch (reach) {
      case HookReach::None: return std::nullopt;
      case HookReach::Index: return named_hook(where, kIndexHooks);
      case HookReach::Refs: return named_hook(where, kRefHooks);
      case HookReach::Any: return any_hook(where);
    }
    return std::nullopt;
  }

  std::optional<std::string> git_folder_links() const {
    // Looks at the git folder, the common folder when it differs, and objects/, each one level
    // deep. Any entry there that is a link must resolve inside the boundary.
    std::vector<stdfs::path> folders = {git_dir_};
    if (common_dir_ != git_dir_) folders.push_back(common_dir_);
    folders.push_back(common_dir_ / "objects");
    for (const stdfs::path& folder : folders) {
      std::error_code error;
      stdfs::directory_iterator entries(folder, error);
      if (error) {
        // A folder that is missing, such as objects/ in a fresh repository, is skipped; any other
        // read error is a finding.
        if (error == std::errc::no_such_file_or_directory) continue;
        return fmt::format("the repository's git folder {} could not be read", shown(folder));
      }
      std::size_t seen = 0;
      for (const stdfs::directory_entry& entry : entries) {
        if (++seen > kGitFolderEntryLimit) {
          return fmt::format("the repository's git folder {} holds too many entries", shown(folder));
        }
        if (!entry.is_symlink(error)) continue;
        auto target = policy::canonicalize_path(entry.path());
        // A link whose target cannot be canonicalized is reported in the same way as one that
        // leads outside.
        if (target && inside(*target)) continue;
        return fmt::format("the repository's git folder entry {} leads outside the workspace", shown(entry.path()));
      }
    }
    // Alternates are read only after no link has given a finding.
    return alternates();
  }

  // Submodule git folders under modules/: a folder holding `config` is one (its own modules/
  // may hold more); any other folder is part of a submodule name with slashes.
  std::optional<std::string> modules(std::vector<stdfs::path>& configs) const {
    std::size_t seen = 0;
    // One counter is shared by the whole recursive walk, so kModulesEntryLimit caps the entries
    // across all nested folders together, not per folder.
    return scan_modules(common_dir_ / "modules", 0, seen, configs);
  }

  std::optional<std::string> embedded(std::size_t hash_size, std::vector<stdfs::path>& folders) const {
    const stdfs::path index = git_dir_ / "index";
    auto bytes = fs::read_whole_file(index, kIndexLimit);
    if (!bytes) {
      // A repository without an index (nothing added yet) has no gitlinks.
      if (bytes.error().kind == fs::WholeFileError::Kind::Open && bytes.error().io.code() == ENOENT) {
        return std::nullopt;
      }
      return std::string("its index could not be read");
    }
    // A read that reaches the cap may be cut short, so an index of kIndexLimit bytes or more is
    // refused rather than read in part.
    if (bytes->size() > kIndexLimit - 1) return std::string("its index is too large to look at");
    // Gives the gitlink paths, which are joined to the work tree below, or an error text that is
    // returned as the finding.
    auto gitlinks = index_gitlinks(*bytes, hash_size);
    if (!gitlinks) return std::move(gitlinks.error());
    for (const std::string& path : *gitlinks) {
      const stdfs::path folder = work_tree_ / path;
      struct stat info {};
      // Only a checked-out gitlink (a `.git` there) is one git descends into.
      if (::lstat((folder / ".git").c_str(), &info) == 0) folders.push_back(folder);
    }
    return std::nullopt;
  }

 private:
  // core.hooksPath as git reads a path value: `~/` is the home folder, a relative path is taken
  // from the top of the work tree, where git runs hooks.
  std::optional<stdfs::path> hooks_path(const std::string& value) const {
    if (value.empty()) return std::nullopt;
    // "~/hooks" becomes <home>/hooks, and "~" alone becomes the home folder itself.
    if (value == "~" || value.starts_with("~/")) {
      auto home = platform::home_dir();
      if (!home) return std::nullopt;
      return *home / value.substr(value == "~" ? 1 : 2);
    }
    // The `~user` and `%(` forms are not resolved here, so such a value cannot be placed.
    if (value.starts_with('~') || value.starts_with("%(")) return std::nullopt;
    const stdfs::path path(value);
    // A relative value such as ".githooks" is taken from the work tree, giving <work
    // tree>/.githooks.
    return path.is_absolute() ? path : work_tree_ / path;
  }

  template <std::size_t N>
  static std::optional<std::string> named_hook(const stdfs::path& folder,
                                               const std::array<std::string_view, N>& names) {
    for (std::string_view name : names) {
      // git runs a hook it may execute (run-command.c, find_hook).
      if (::access((folder / name).c_str(), X_OK) == 0) return fmt::format("the repository's hook {} can run", name);
    }
    return std::nullopt;
  }

  static std::optional<std::string> any_hook(const stdfs::path& folder) {
    std::error_code error;
    stdfs::directory_iterator entries(folder, error);
    if (error) {
      // A missing hooks folder, or a file standing where the folder should be, holds no hook.
      if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return std::nullopt;
      return fmt::format("the repository's hooks folder {} could not be read", shown(folder));
    }
    std::size_t seen = 0;
    for (const stdfs::directory_entry& entry : entries) {
      if (++seen > kGitFolderEntryLimit) return std::string("the repository's hooks folder holds too many entries");
      const std::string name = entry.path().filename().string();
      // Samples are skipped by their name. Any other executable entry is a finding, whatever it is
      // called.
      if (name.ends_with(".sample")) continue;
      if (::access(entry.path().c_str(), X_OK) == 0) return fmt::format("the repository's hook {} can run", name);
    }
    return std::nullopt;
  }

  std::optional<std::string> alternates() const {
    const stdfs::path objects = common_dir_ / "objects";
    const stdfs::path file = objects / "info" / "alternates";
    auto text = fs::read_whole_file(file, kAlternatesLimit);
    if (!text) {
      if (text.error().kind == fs::WholeFileError::Kind::Open && text.error().io.code() == ENOENT) return std::nullopt;
      return std::string("the repository's list of borrowed objects could not be read");
    }
    // A file that reaches the cap may have been cut short, so it is a finding rather than being
    // read in part.
    if (text->size() >= kAlternatesLimit) return std::string("the repository borrows objects from too many places");
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Blank lines and lines starting with `#` are skipped.
      if (line.empty() || line.starts_with('#')) continue;
      // A quoted line is C-style quoted; nothing here decodes it, so it cannot be placed.
      if (line.starts_with('"')) return fmt::format("the repository borrows objects from {}", line);
      const stdfs::path path{std::string(line)};
      // A relative entry is taken from objects/, so "../../other/objects" is resolved from
      // <common>/objects.
      auto canonical = policy::canonicalize_path(path.is_absolute() ? path : objects / path);
      if (canonical && inside(*canonical)) continue;
      return fmt::format("the repository borrows objects from {}", line);
    }
    return std::nullopt;
  }

  std::optional<std::string> scan_modules(const stdfs::path& folder, int depth, std::size_t& seen,
                                          std::vector<stdfs::path>& configs) const {
    std::error_code error;
    stdfs::directory_iterator entries(folder, error);
    if (error) {
      if (error == std::errc::no_such_file_or_directory) return std::nullopt;
      return fmt::format("the submodule folder {} could not be read", shown(folder));
    }
    // The depth is checked only after the folder opens, so a modules/ that is missing ends the
    // walk quietly at any depth.
    if (depth > kModulesDepthLimit) return fmt::format("the submodule folder {} is nested too deep", shown(folder));
    for (const stdfs::directory_entry& entry : entries) {
      if (++seen > kModulesEntryLimit) return std::string("the repository holds too many submodule folders");
      // Any link under modules/ is a finding, so the walk never follows one.
      if (entry.is_symlink(error)) {
        return fmt::format("the submodule folder {} is a link", shown(entry.path()));
      }
      if (!entry.is_directory(error)) continue;
      const stdfs::path config = entry.path() / "config";
      struct stat info {};
      // A folder holding `config` is a submodule's git folder. Its config must be a regular file,
      // and only its own modules/ is searched further, as in modules/a/modules/b/config.
      if (::lstat(config.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) return fmt::format("the submodule configuration {} is not a file", shown(config));
        configs.push_back(config);
        if (auto found = scan_modules(entry.path() / "modules", depth + 1, seen, configs)) return found;
        continue;
      }
      // A folder without `config` is part of a name with slashes (modules/lib/x/config belongs to
      // submodule lib/x), so the walk goes down into it.
      if (auto found = scan_modules(entry.path(), depth + 1, seen, configs)) return found;
    }
    return std::nullopt;
  }

  stdfs::path work_tree_;
  stdfs::path git_dir_;
  stdfs::path common_dir_;
  std::vector<stdfs::path> boundary_;
};

}  // namespace

RepositoryFiles examine_repository(const RepositoryPlaces& places, const HooksFolder& hooks, HookReach reach,
                                   std::size_t hash_size, const std::vector<std::filesystem::path>& roots) {
  const Examiner examiner(places, roots);
  RepositoryFiles files;
  // Each later check runs only while there is no finding, so module_configs and embedded stay
  // empty when an earlier check has reported.
  files.finding = examiner.hooks(hooks, reach);
  if (!files.finding) files.finding = examiner.git_folder_links();
  if (!files.finding) files.finding = examiner.modules(files.module_configs);
  if (!files.finding) files.finding = examiner.embedded(hash_size, files.embedded);
  return files;
}

}  // namespace quorvel::tools::git
