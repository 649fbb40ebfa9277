#pragma once
// The whole program as a user runs it, for the end-to-end test and the memory benchmark: the
// quorvel binary started in a home of its own (XDG folders, a settings file, a fake browser that
// records what it was asked to open), a StatusNotifier host of the test's own that reads and
// clicks the tray menu over D-Bus, and a relay connection the test drives message by message.
// Needs what scripts/isolated.sh provides: a session bus, an unlocked keyring and a display.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_relay.hpp"

namespace quorvel::test {

using namespace std::chrono_literals;

/// A fresh home for the program: HOME and the XDG folders under one temporary folder, and a
/// default browser that appends each address it is given to a file.
class ProgramHome {
 public:
  ProgramHome();
  ~ProgramHome();
  ProgramHome(const ProgramHome&) = delete;
  ProgramHome& operator=(const ProgramHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_file() const;
  /// A workspace folder that exists.
  std::filesystem::path workspace() const { return root_ / "workspace"; }
  /// Writes the settings file: the relay, a profile word, the workspace as the one root.
  void write_settings(const std::string& relay, const std::string& profile) const;
  /// The program's log so far (for failure messages).
  std::string log() const;
  /// The addresses the fake browser was given, in order.
  std::vector<std::string> opened_addresses() const;
  /// The environment the program runs with ("NAME=value"), this process's own with HOME and the
  /// XDG folders replaced.
  std::vector<std::string> environment() const;

 private:
  std::filesystem::path root_;
};

/// The program, started with arguments in a ProgramHome; killed when the object goes away if it
/// is still running.
class ProgramProcess {
 public:
  ProgramProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const ProgramHome& home);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// The exit code once the program has ended within `limit` (-1 for a signal), else nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

/// A StatusNotifier watcher of the test's own on the session bus (registered before the program
/// starts, so that its tray uses StatusNotifierItem and not the XEmbed fallback).
class TrayHost {
 public:
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  /// Waits for the program's item to register; false when none did within `limit`.
  bool wait_for_item(std::chrono::milliseconds limit = 30s);
  /// The item's title, icon and menu ({"title", "status", "icon_name", "icon_theme_path", "menu":
  /// [{"id", "label", "enabled", "checked", "children"}]}), or null when it cannot be read.
  nlohmann::json layout() const;
  /// Polls the layout until `done` holds; the last layout read.
  template <class Predicate>
  nlohmann::json wait_for_layout(Predicate done, std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json seen = layout();
    while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      seen = layout();
    }
    return seen;
  }
  /// Clicks the item reached through `labels` (submenu labels first); false when it failed.
  bool click(const std::vector<std::string>& labels) const;

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::string bus_;
  std::string path_;
};

/// The item with this label among `menu`'s entries (top level only), or null.
const nlohmann::json* menu_item(const nlohmann::json& menu, const std::string& label);

/// The relay side of the program's link, driven by the test: each connection answers the
/// handshake with `welcome`, then sends what the test queues and keeps what the program sends.
class DrivenRelay {
 public:
  DrivenRelay();
  ~DrivenRelay();
  DrivenRelay(const DrivenRelay&) = delete;
  DrivenRelay& operator=(const DrivenRelay&) = delete;

  TestRelay& relay() { return relay_; }
  std::string base_url() const { return relay_.base_url(); }
  /// Number of link connections that finished their handshake.
  std::size_t sessions() const;
  /// Waits until at least `count` connections finished their handshake.
  bool wait_for_sessions(std::size_t count, std::chrono::milliseconds limit = 30s) const;
  /// Sends `message` on the newest connection.
  void send(nlohmann::json message);
  /// The first message from the program, since the newest handshake, whose type is `type` and,
  /// when given, whose call_id is `call_id`; waits for it up to `limit`.
  std::optional<nlohmann::json> wait_for(const std::string& type, std::optional<std::uint64_t> call_id = {},
                                         std::chrono::milliseconds limit = 30s);
  /// Sends a tool call on the newest connection and waits for its result.
  std::optional<nlohmann::json> call(std::uint64_t call_id, const std::string& tool, nlohmann::json arguments,
                                     std::chrono::milliseconds limit = 30s);

 private:
  struct Shared;
  TestRelay relay_;
  std::shared_ptr<Shared> shared_;
};

/// The quorvel binary next to the test binaries (QUORVEL_PROGRAM in the environment, else the
/// build folder's path compiled in).
std::filesystem::path program_path();

}  // namespace quorvel::test
