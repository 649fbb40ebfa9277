#pragma once
// A temporary home for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into a fresh
// folder (home/, config/, data/) for the fixture's lifetime; the old values come back and the
// folder is removed afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path data() const { return root_ / "data"; }

  /// Sets (or, with nullopt, unsets) a variable until the fixture ends.
  void set_env(const std::string& name, const std::optional<std::string>& value);

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
/// Writes a file whole, creating its folder.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace quorvel::test
