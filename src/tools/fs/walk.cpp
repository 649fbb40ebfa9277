/*
 * Walks a folder tree depth first: the root comes first, and each folder's entries follow it in
 * byte order of their names. next() keeps a stack of Frames, one per folder being walked, and each
 * Frame holds that folder's whole listing, read with getdents64 and sorted. A folder that next()
 * returns is entered only on the call after it, through descend_. Ignore rules live in levels_:
 * load_parents pushes the levels for the root's ancestors first, enter() pushes one for each
 * walked folder that has rules or `.git`, and leave() pops it again. Entries are opened relative
 * to their parent's descriptor; below kMaxOpenFolders frames, the folders are closed and reached
 * again from the deepest frame that is still open.
 */
#include "tools/fs/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quorvel::tools::fs {
namespace {

// Folders deeper than this are read and closed at once, and their entries reached by path, so a
// deep tree cannot use up the process's descriptors.
constexpr std::size_t kMaxOpenFolders = 32;
// The size of each getdents64 call. A folder whose listing is larger is read over several calls
// into the same buffer.
constexpr std::size_t kListingBuffer = 32 * 1024;
// read_small reads no more than this, so a longer `.git` or `commondir` file is cut off and only
// its first bytes are parsed.
constexpr std::size_t kMaxGitFileBytes = 64 * 1024;

// Sockets, FIFOs and devices all map to Other.
EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A small file read whole (a `.git` file, a `commondir` file); nothing when unreadable.
std::optional<std::string> read_small(int dir_fd, const std::string& path) {
  // With O_NONBLOCK, opening a FIFO found at this path cannot hang; the S_ISREG check below then
  // rejects it.
  const int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text(kMaxGitFileBytes, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

// The repository's exclude file for a folder holding `.git`. A `.git` file (a linked worktree
// or a submodule) names the git folder with "gitdir: ", and a linked worktree's git folder names
// the shared one in `commondir`; info/exclude lives in the shared folder.
std::optional<IgnoreRules> read_exclude(int dir_fd, EntryKind git_kind) {
  // Anything other than a `.git` file, whether a folder, a link or other, is read as the git
  // folder itself.
  if (git_kind != EntryKind::File) return read_ignore_file(dir_fd, ".git/info/exclude", false);
  auto dot_git = read_small(dir_fd, ".git");
  if (!dot_git) return std::nullopt;
  std::string_view line = *dot_git;
  // Only the first line counts. For example, "gitdir: ../.git/worktrees/wt\n" yields git_dir
  // "../.git/worktrees/wt" once the 7 bytes of "gitdir:" are skipped and the rest is trimmed.
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with("gitdir:")) return std::nullopt;
  std::string git_dir(trim(line.substr(7)));
  if (git_dir.empty()) return std::nullopt;
  std::string common = git_dir;
  // read_small opens with openat on dir_fd, so a relative git_dir resolves against this folder. A
  // relative commondir such as "../.." is then joined to git_dir, while an absolute one replaces
  // it.
  if (auto commondir = read_small(dir_fd, git_dir + "/commondir")) {
    const std::string_view named = trim(*commondir);
    if (!named.empty()) common = named.front() == '/' ? std::string(named) : git_dir + "/" + std::string(named);
  }
  return read_ignore_file(dir_fd, (common + "/info/exclude").c_str(), false);
}

}  // namespace

Walker::Walker(std::string root, WalkOptions options) : options_(std::move(options)) {
  if (root.empty()) root = ".";
  // A relative root is joined to the current folder: "src" in /home/x becomes "/home/x/src", and
  // "." becomes "/home/x". If getcwd fails, the root stays as given.
  if (root.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (cwd) root = std::string(cwd.get()) + (root == "." ? "" : "/" + root);
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  root_ = std::move(root);
  // This skips the root and its slash. For root "/a/b" (size 4) the value is 5, so the path
  // "/a/b/c" has rel "c"; for "/" the value is 1.
  rel_start_ = root_ == "/" ? 1 : root_.size() + 1;
  buffer_.resize(kListingBuffer);
}

Walker::~Walker() {
  while (live_ > 0) leave();
}

std::optional<Walker::Item> Walker::next() {
  if (!started_) return start();
  for (;;) {
    // A folder returned by the previous call is listed only now.
    if (descend_) {
      descend_ = false;
      // A failed open pushes no frame, so the walk goes on with the parent's next child.
      if (auto failed = enter()) return unexpected(std::move(*failed));
    }
    if (live_ == 0) return std::nullopt;
    Frame& frame = frames_[live_ - 1];
    if (frame.next == frame.children.size()) {
      leave();
      continue;
    }
    const Child& child = frame.children[frame.next++];
    path_.resize(frame.path_size);
    // The root "/" already ends in a slash, so no second one is added.
    if (path_.back() != '/') path_.push_back('/');
    const std::string_view name(frame.names.data() + child.name_offset, child.name_size);
    path_.append(name);
    // Names are stored NUL-terminated, so this pointer can go straight to openat. It stays valid
    // while the frame is live.
    current_name_ = frame.names.data() + child.name_offset;
    at_root_ = false;
    // Only DT_UNKNOWN entries whose fstatat failed carry an error. They are reported with their
    // path and never entered.
    if (child.error != 0) return unexpected(WalkError{path_, common::IoError::from_errno(child.error)});
    const bool is_dir = child.kind == EntryKind::Directory;
    const std::string_view rel = std::string_view(path_).substr(rel_start_);
    // A rejected folder is skipped before descend_ is set, so it is never entered.
    if (!admit(rel, name, is_dir)) continue;
    const std::size_t depth = frame.depth + 1;
    // With max_depth 2, a folder at depth 1 is entered, but one at depth 2 is yielded and not
    // entered.
    if (is_dir && (!options_.max_depth || depth < *options_.max_depth)) descend_ = true;
    return WalkEntry{path_, name, depth, child.kind};
  }
}

std::optional<Walker::Item> Walker::start() {
  started_ = true;
  at_root_ = true;
  path_ = root_;
  const std::size_t cut = root_.find_last_of('/');
  root_name_ = root_ == "/" ? "." : root_.substr(cut + 1);
  // Root "/a/b" gives cut 2, parent "/a" and name "b"; root "/a" gives cut 0 and parent "/"; root
  // "/" uses name ".".
  auto parent = platform::open_folder_no_follow(cut == 0 ? std::string("/") : root_.substr(0, cut));
  if (!parent) return unexpected(WalkError{root_, std::move(parent.error())});
  root_parent_ = std::move(*parent);
  struct stat st {};
  if (::fstatat(root_parent_.get(), root_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(WalkError{root_, common::IoError::last()});
  }
  const EntryKind kind = kind_of_mode(st.st_mode);
  if (kind == EntryKind::Directory && options_.use_ignore_files) {
    load_parents();
    if (auto file = global_excludes_path()) global_ = read_ignore_file(AT_FDCWD, file->c_str(), false);
  }
  // A max_depth of 0 yields the root alone.
  if (kind == EntryKind::Directory && options_.max_depth != std::size_t{0}) {
    descend_ = true;
  }
  const std::size_t slash = root_.find_last_of('/');
  std::string_view name = std::string_view(root_).substr(slash + 1);
  // For "/", the last component is empty, so the name is the whole path.
  if (name.empty()) name = root_;
  return WalkEntry{path_, name, 0, kind};
}

std::optional<WalkError> Walker::enter() {
  // open_entry works on the entry last returned, so this must run before next() moves on to
  // another child.
  auto opened = open_entry(O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) return WalkError{path_, std::move(opened.error())};
  const int fd = opened->release();

  // frames_ only grows, so a reused Frame keeps the capacity of its names and children.
  if (frames_.size() == live_) frames_.emplace_back();
  Frame& frame = frames_[live_++];
  frame.fd = fd;
  frame.path_size = path_.size();
  frame.depth = live_ - 1;
  frame.names.clear();
  frame.children.clear();
  frame.next = 0;
  frame.pushed_level = false;

  std::optional<WalkError> failure;
  bool has_dot_ignore = false, has_gitignore = false;
  std::optional<EntryKind> git_kind;
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer_.data(), buffer_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      failure = WalkError{path_, common::IoError::last()};
      break;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + at);
      at += entry->d_reclen;
      const char* raw = entry->d_name;
      // Skips "." and "..".
      if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
      const std::size_t size = std::strlen(raw);
      Child child;
      child.name_offset = static_cast<std::uint32_t>(frame.names.size());
      child.name_size = static_cast<std::uint32_t>(size);
      switch (entry->d_type) {
        case DT_DIR: child.kind = EntryKind::Directory; break;
        case DT_REG: child.kind = EntryKind::File; break;
        case DT_LNK: child.kind = EntryKind::Symlink; break;
        // Filesystems that leave d_type unset get an fstatat relative to the folder, without
        // following links.
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(fd, raw, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            child.kind = kind_of_mode(st.st_mode);
          } else {
            child.error = errno;
          }
          break;
        }
        default: child.kind = EntryKind::Other; break;
      }
      if (options_.use_ignore_files && raw[0] == '.' && child.error == 0) {
        const std::string_view name(raw, size);
        if (name == ".ignore") has_dot_ignore = true;
        // A `.gitignore` that is a link is not read.
        if (name == ".gitignore" && child.kind != EntryKind::Symlink) has_gitignore = true;
        if (name == ".git") git_kind = child.kind;
      }
      // The size + 1 bytes include the terminating NUL.
      frame.names.append(raw, size + 1);
      frame.children.push_back(child);
    }
  }
  // The pointer is taken only after every name has been appended, because appending may move the
  // buffer.
  const char* names = frame.names.data();
  std::sort(frame.children.begin(), frame.children.end(), [names](const Child& a, const Child& b) {
    return std::string_view(names + a.name_offset, a.name_size) < std::string_view(names + b.name_offset, b.name_size);
  });

  if (options_.use_ignore_files) {
    Level level;
    // For root "/a" (rel_start_ 3) and folder "/a/b/c" (size 6), rel_size is 3, the length of
    // "b/c". The root's own frame gets 0.
    level.rel_size = path_.size() >= rel_start_ ? path_.size() - rel_start_ : 0;
    level.has_git = git_kind.has_value();
    if (has_dot_ignore) level.dot_ignore = read_ignore_file(fd, ".ignore", false);
    // A .gitignore counts only inside a repository: read it only then.
    if (has_gitignore && (level.has_git || git_levels_ > 0)) level.gitignore = read_ignore_file(fd, ".gitignore", true);
    if (level.has_git) level.exclude = read_exclude(fd, *git_kind);
    // A Level is pushed only when it holds something; pushed_level tells leave() to pop it.
    if (level.has_git || level.dot_ignore || level.gitignore) {
      git_levels_ += level.has_git ? 1 : 0;
      levels_.push_back(std::move(level));
      frame.pushed_level = true;
    }
  }
  // Beyond 32 live frames, the descriptor is closed once the listing is read, and entries in this
  // folder are reached through open_below_open_frame.
  if (live_ > kMaxOpenFolders) {
    ::close(frame.fd);
    frame.fd = -1;
  }
  return failure;
}

void Walker::leave() {
  // Frames and Levels are pushed and popped together, so the levels_ of folders that have been
  // left disappear with them.
  Frame& frame = frames_[--live_];
  if (frame.fd >= 0) ::close(frame.fd);
  frame.fd = -1;
  if (frame.pushed_level) {
    git_levels_ -= levels_.back().has_git ? 1 : 0;
    levels_.pop_back();
  }
}

// The ignore files of the folders above the root, from "/" down to the root's parent.
void Walker::load_parents() {
  // realpath resolves links, so the real ancestors are read. If it fails, no ancestor rules are
  // loaded.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(root_.c_str(), nullptr), &std::free);
  if (!real) return;
  const std::string canonical = real.get();
  if (canonical == "/") return;
  std::size_t end = 0;  // the current ancestor is canonical[0, end) ("/" for end 0)
  for (;;) {
    // For canonical "/a/b", the loop visits "/" with prefix "a/b", then "/a" with prefix "b". It
    // stops before "/a/b" itself, whose rules enter() loads.
    const std::string ancestor = end == 0 ? std::string("/") : canonical.substr(0, end);
    const int fd = ::open(ancestor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      Level level;
      level.ancestor = true;
      level.prefix = canonical.substr(end + 1);
      struct stat st {};
      if (::fstatat(fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) level.has_git = true;
      level.dot_ignore = read_ignore_file(fd, ".ignore", false);
      level.gitignore = read_ignore_file(fd, ".gitignore", true);
      // st holds the `.git` entry's own type, unfollowed, which picks how the exclude file is
      // found.
      if (level.has_git) level.exclude = read_exclude(fd, kind_of_mode(st.st_mode));
      ::close(fd);
      if (level.has_git || level.dot_ignore || level.gitignore) {
        git_levels_ += level.has_git ? 1 : 0;
        levels_.push_back(std::move(level));
      }
    }
    const std::size_t slash = canonical.find('/', end + 1);
    if (slash == std::string::npos) break;
    end = slash;
  }
}

// Overrides decide first, then ignore rules, then the hidden test. A Whitelist match returns
// before the hidden test, so a re-included hidden entry is kept.
bool Walker::admit(std::string_view rel, std::string_view name, bool is_dir) {
  if (!options_.overrides.empty()) {
    switch (options_.overrides.decide(rel, name, is_dir)) {
      case OverrideSet::Decision::Select: return true;
      case OverrideSet::Decision::Exclude: return false;
      case OverrideSet::Decision::None: break;
    }
  }
  if (!levels_.empty()) {
    switch (ignore_match(rel, name, is_dir)) {
      case IgnoreMatch::Ignore: return false;
      case IgnoreMatch::Whitelist: return true;
      case IgnoreMatch::None: break;
    }
  }
  return !(options_.skip_hidden && name.starts_with('.'));
}

// For an ancestor with prefix "a/b" and rel "c/d", this gives "a/b/c/d" in scratch_, which the
// next call overwrites. For a walked folder with rel_size 3 ("b/c"), rel "b/c/d.txt" gives
// "d.txt".
std::string_view Walker::level_path(const Level& level, std::string_view rel) {
  if (level.ancestor) {
    scratch_.assign(level.prefix);
    scratch_.push_back('/');
    scratch_.append(rel);
    return scratch_;
  }
  return level.rel_size == 0 ? rel : rel.substr(level.rel_size + 1);
}

IgnoreMatch Walker::ignore_match(std::string_view rel, std::string_view name, bool is_dir) {
  const bool in_repo = git_levels_ > 0;
  bool past_repo_root = false;
  IgnoreMatch gitignore = IgnoreMatch::None;
  IgnoreMatch exclude = IgnoreMatch::None;
  const Level* repo_root = nullptr;
  // Levels are scanned deepest first; the ancestors sit at the front of levels_, so they come
  // last.
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    const Level& level = *it;
    if (level.dot_ignore) {
      // `.ignore` files outrank every git rule, at any depth.
      const IgnoreMatch m = level.dot_ignore->match(level_path(level, rel), name, is_dir);
      if (m != IgnoreMatch::None) return m;
    }
    // Once the nearest level with `.git` has been scanned, shallower `.gitignore` and exclude
    // files are skipped. Outside any repository, neither kind is consulted at all.
    if (in_repo && !past_repo_root) {
      if (gitignore == IgnoreMatch::None && level.gitignore) {
        gitignore = level.gitignore->match(level_path(level, rel), name, is_dir);
      }
      if (exclude == IgnoreMatch::None && level.exclude) {
        exclude = level.exclude->match(level_path(level, rel), name, is_dir);
      }
      if (level.has_git) {
        past_repo_root = true;
        repo_root = &level;
      }
    }
  }
  if (gitignore != IgnoreMatch::None) return gitignore;
  if (exclude != IgnoreMatch::None) return exclude;
  // Global patterns are matched against the path relative to the repository's folder.
  if (repo_root != nullptr && global_) return global_->match(level_path(*repo_root, rel), name, is_dir);
  return IgnoreMatch::None;
}

Expected<platform::OwnedFd, common::IoError> Walker::open_below_open_frame(std::size_t end, int flags) const {
  // The 32nd frame, the deepest one that keeps its descriptor, anchors every open below it.
  const Frame& anchor = frames_[kMaxOpenFolders - 1];
  const std::size_t from = anchor.path_size + 1;
  // This is the slice of path_ between the anchor folder and `end`. For anchor "/r/a" (size 4) and
  // end 8 on "/r/a/b/c", it is "b/c".
  return platform::open_beneath(anchor.fd, path_.substr(from, end > from ? end - from : 0), flags);
}

Expected<int, common::IoError> Walker::entry_folder(platform::OwnedFd& holder, const char*& name) const {
  // The root, and enter() on the root, are reached through the root's parent and root_name_.
  if (at_root_ || live_ == 0) {
    name = root_name_.c_str();
    return root_parent_.get();
  }
  name = current_name_;
  const Frame& parent = frames_[live_ - 1];
  if (parent.fd >= 0) return parent.fd;
  // A closed frame is reopened with O_PATH, which is enough to serve as the base for fstatat and
  // openat.
  auto opened = open_below_open_frame(parent.path_size, O_PATH | O_DIRECTORY);
  if (!opened) return unexpected(std::move(opened.error()));
  holder = std::move(*opened);
  return holder.get();
}

Expected<struct stat, common::IoError> Walker::metadata() const {
  platform::OwnedFd holder;
  const char* name = nullptr;
  auto folder = entry_folder(holder, name);
  if (!folder) return unexpected(std::move(folder.error()));
  struct stat st {};
  if (::fstatat(*folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(common::IoError::last());
  return st;
}

Expected<platform::OwnedFd, common::IoError> Walker::open_entry(int flags) const {
  platform::OwnedFd holder;
  const char* name = nullptr;
  auto folder = entry_folder(holder, name);
  if (!folder) return unexpected(std::move(folder.error()));
  platform::OwnedFd opened(::openat(*folder, name, flags | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) return unexpected(common::IoError::last());
  return opened;
}

}  // namespace quorvel::tools::fs
