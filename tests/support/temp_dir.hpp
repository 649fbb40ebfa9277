#pragma once
// A temporary folder for one test, removed with everything in it when the test ends. Its path
// is canonical (links resolved), so it can serve as a workspace root as it stands.
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace quorvel::test {

/// A parent for the fixtures of tests that run programs in a kernel domain: a place no domain may
/// change nor reads by default (not /tmp, /var/tmp, /dev/shm, a cache, the test's home folder), so
/// that a clone lying anywhere, /tmp too, gives the same results. As root (the tests on CI)
/// /var/lib/quorvel-tests, otherwise .quorvel-tests in the user's own home folder (the passwd
/// entry's, not the isolated HOME, which lies under /tmp).
inline std::filesystem::path outside_domains() {
  std::filesystem::path parent = "/var/lib/quorvel-tests";
  if (::geteuid() != 0) {
    const passwd* user = ::getpwuid(::getuid());
    if (user == nullptr || user->pw_dir == nullptr) throw std::runtime_error("no home folder for the test fixtures");
    parent = std::filesystem::path(user->pw_dir) / ".quorvel-tests";
  }
  // Open to every user, so that a test that drops to nobody can reach its own fixture below it.
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + parent.native());
  }
  return parent;
}

/// Whether nothing stands at `path` (not even a link) within `limit`: a folder removed on another
/// thread, such as a run's temporary folder once its run has ended.
inline bool gone_within(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code error;
  while (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class TempDir {
 public:
  /// A new folder below `parent` (the system's temporary folder by default).
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / "quorvel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (!error) return;
    // A test running as an ordinary user shut a folder of its own (chmod 000): open every folder
    // to its owner again, each before it is entered, then remove the rest.
    namespace stdfs = std::filesystem;
    ::chmod(path_.c_str(), 0700);
    for (stdfs::recursive_directory_iterator it(path_, stdfs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, error);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  /// Creates a folder (with its parents) below the temporary folder.
  std::filesystem::path dir(std::string_view relative) const {
    auto target = path_ / relative;
    std::filesystem::create_directories(target);
    return target;
  }
  /// Creates or replaces a file below the temporary folder, with its parents.
  std::filesystem::path file(std::string_view relative, std::string_view content = {}) const {
    auto target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return target;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::test
