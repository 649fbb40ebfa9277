#include "platform/held_place.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::platform {

namespace {

// At most this many links on one walk, as the kernel allows (ELOOP beyond).
constexpr int kLinkLimit = 40;

// An owned descriptor while the walk moves from folder to folder.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Puts the components of `text` in front of `rest` (empty ones and "." left out).
void push_front_components(std::string_view text, std::deque<std::string>& rest) {
  std::deque<std::string> parts;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

WalkFailure failure(WalkFailure::Kind kind, std::string at, int code = 0) {
  return WalkFailure{kind, std::filesystem::path(std::move(at)), common::IoError::from_errno(code)};
}

bool missing_errno(int code) noexcept { return code == ENOENT || code == ENOTDIR || code == EACCES; }

}  // namespace

HeldPlace::HeldPlace(int fd, std::filesystem::path path, bool folder)
    : fd_(new int(fd),
          [](const int* held) {
            if (*held >= 0) ::close(*held);
            delete held;
          }),
      path_(std::move(path)),
      folder_(folder) {}

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) noexcept {
  std::string_view in = inner.native();
  std::string_view out = outer.native();
  while (out.size() > 1 && out.back() == '/') out.remove_suffix(1);
  if (out.empty() || !in.starts_with(out)) return false;
  return in.size() == out.size() || out.back() == '/' || in[out.size()] == '/';
}

Expected<HeldPlace, WalkFailure> hold_path(const std::filesystem::path& path, const WalkRules& rules) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return unexpected(failure(WalkFailure::Kind::Failed, text, EINVAL));
  // Most paths hold no link: one call reaches them, refusing any link on the way, and a path
  // without a link is its own real path. Only a path with a link is walked one component at a
  // time.
  {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    Fd direct(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof how)));
    if (direct.get() >= 0) {
      struct stat info {};
      if (::fstat(direct.get(), &info) != 0) return unexpected(failure(WalkFailure::Kind::Failed, text, errno));
      std::string real = std::filesystem::path(text).lexically_normal().native();
      if (real.size() > 1 && real.back() == '/') real.pop_back();
      const int fd = direct.release();
      return HeldPlace(fd, std::filesystem::path(std::move(real)), S_ISDIR(info.st_mode));
    }
    // A component missing before any link: nothing to follow, and nothing to make here.
    if (missing_errno(errno) && !rules.make_missing) return unexpected(failure(WalkFailure::Kind::Missing, text, errno));
  }
  std::deque<std::string> rest;
  push_front_components(text, rest);
  Fd here(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (here.get() < 0) return unexpected(failure(WalkFailure::Kind::Failed, "/", errno));
  std::string real = "/";
  bool folder = true;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (!folder) return unexpected(failure(WalkFailure::Kind::Missing, real, ENOTDIR));
    if (name == "..") {
      // The path walked so far holds no link, so its parent is its text's parent.
      if (real == "/") continue;
      Fd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.get() < 0) return unexpected(failure(WalkFailure::Kind::Failed, real, errno));
      here = std::move(up);
      const std::size_t slash = real.rfind('/');
      real.resize(slash == 0 ? 1 : slash);
      continue;
    }
    const std::string next_path = joined(real, name);
    Fd next(::openat(here.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT && rules.make_missing) {
      // Made in the folder held, then opened without following: a link put there meanwhile is
      // met below as any other link.
      if (::mkdirat(here.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return unexpected(failure(missing_errno(errno) ? WalkFailure::Kind::Missing : WalkFailure::Kind::Failed,
                                  next_path, errno));
      }
      next = Fd(::openat(here.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (next.get() < 0) {
      const int code = errno;
      return unexpected(
          failure(missing_errno(code) ? WalkFailure::Kind::Missing : WalkFailure::Kind::Failed, next_path, code));
    }
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return unexpected(failure(WalkFailure::Kind::Failed, next_path, errno));
    if (!S_ISLNK(info.st_mode)) {
      here = std::move(next);
      real = next_path;
      folder = S_ISDIR(info.st_mode);
      continue;
    }
    // A link: followed only where the rules allow it for the folder that holds it.
    if (rules.follow_no_link || (rules.may_follow_in && !rules.may_follow_in(std::filesystem::path(real)))) {
      return unexpected(failure(WalkFailure::Kind::Refused, next_path, ELOOP));
    }
    if (++links > kLinkLimit) return unexpected(failure(WalkFailure::Kind::Failed, next_path, ELOOP));
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
    if (length < 0) return unexpected(failure(WalkFailure::Kind::Failed, next_path, errno));
    target.resize(static_cast<std::size_t>(length));
    if (rules.followed_in != nullptr) rules.followed_in->emplace_back(real);
    push_front_components(target, rest);
    if (!target.empty() && target.front() == '/') {
      Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (top.get() < 0) return unexpected(failure(WalkFailure::Kind::Failed, "/", errno));
      here = std::move(top);
      real = "/";
    }
  }
  const int fd = here.release();
  return HeldPlace(fd, std::filesystem::path(std::move(real)), folder);
}

std::vector<HeldPlace> hold_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<HeldPlace> held;
  for (const std::filesystem::path& path : paths) {
    if (auto place = hold_path(path)) held.push_back(std::move(*place));
  }
  return held;
}

}  // namespace quorvel::platform
