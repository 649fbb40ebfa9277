#pragma once
// Environments for child processes: an ordered list of NAME=value pairs that starts as a copy of
// this process's own environment (less what Quorvel set for itself alone), and the two layers a
// login session adds on Linux: the machine's /etc/environment and the user's environment.d files.
// Names compare byte for byte (case matters).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform {

class Environment {
 public:
  using Entry = std::pair<std::string, std::string>;

  Environment() = default;
  /// A copy of this process's environment as the user gave it, in its order: the variables set
  /// with set_for_this_process_only are left out. Entries without '=' are dropped.
  static Environment current();

  /// The value of `name`, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  /// Sets `name`, replacing its value in place or adding it at the end.
  void set(std::string_view name, std::string_view value);
  /// Removes `name` (nothing happens when it is absent).
  void remove(std::string_view name);
  /// Removes every entry whose name satisfies `predicate`.
  template <class Predicate>
  void remove_if(Predicate predicate) {
    std::erase_if(entries_, [&](const Entry& entry) { return predicate(std::string_view(entry.first)); });
  }

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  /// "NAME=value" texts, as execve takes them.
  std::vector<std::string> to_strings() const;

 private:
  std::vector<Entry> entries_;
};

/// Sets `name` to `value` for this process alone, unless the environment already holds `name` (a
/// value the user set stays theirs, for Quorvel and its children alike). From then on
/// Environment::current() and process_only_variables() leave it out, so every program Quorvel
/// starts gets the environment the user had. It changes the process's environment: call it only
/// before any thread starts.
void set_for_this_process_only(const char* name, const char* value);

/// The names set by set_for_this_process_only, for launchers that take the process's environment
/// themselves (GIO's): they unset these in the child.
const std::vector<std::string>& process_only_variables();

/// An environment laid out as execve and posix_spawn take it; `envp()` lives as long as this.
class ExecEnvironment {
 public:
  explicit ExecEnvironment(const Environment& environment);
  ExecEnvironment(const ExecEnvironment&) = delete;
  ExecEnvironment& operator=(const ExecEnvironment&) = delete;
  char* const* envp() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

/// The machine layer: /etc/environment (or `file`) as pam_env reads it: `NAME=value` lines, an
/// optional leading "export ", '#' comments, one pair of quotes around the value removed, nothing
/// expanded. A missing or unreadable file is an empty layer; at most 64 KiB are read.
std::vector<Environment::Entry> machine_environment_layer(const std::filesystem::path& file = "/etc/environment");

/// The user layer: the `*.conf` files of `folder` (default $XDG_CONFIG_HOME/environment.d) in
/// byte order of their names, as systemd reads them: `NAME=value` lines, '#' and ';' comments, one
/// pair of quotes around the value removed, and `$NAME` and `${NAME}` expanded against `base`
/// updated by the lines read before (so a line may build on an earlier one). Later lines win. At
/// most 128 files of 64 KiB each are read; unreadable files are skipped.
std::vector<Environment::Entry> user_environment_layer(const Environment& base,
                                                       std::optional<std::filesystem::path> folder = std::nullopt);

}  // namespace quorvel::platform
