/*
 * Builds a per-test home under the system temporary folder and points HOME and the XDG config and
 * data variables into it. Every change goes through set_env, which saves the previous value so
 * that the destructor can restore it before deleting the folder. Also offers whole-file read and
 * write helpers.
 */
#include "temp_home.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::test {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  std::filesystem::create_directories(home());
  set_env("HOME", home().string());
  set_env("XDG_CONFIG_HOME", config().string());
  set_env("XDG_DATA_HOME", data().string());
}

TempHome::~TempHome() {
  // Restoring in reverse order matters when one name was set twice: the value saved first, from
  // before the fixture, is applied last and wins.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  const char* old = ::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace quorvel::test
