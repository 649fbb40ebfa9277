#pragma once
// A temporary folder for one test, removed with everything in it when the test ends. Its path
// is canonical (links resolved), so it can serve as a workspace root as it stands.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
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
