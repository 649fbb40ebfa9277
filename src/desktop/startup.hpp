#pragma once
// Start-up up to the loaded settings: the log, the switches, the uninstall branch, the single
// instance, the install decision and the settings. What follows (the event loop, the registry,
// the runtime thread) belongs to main.
#include <chrono>
#include <span>
#include <string_view>
#include <variant>

#include "agent/settings.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/install.hpp"
#include "desktop/instance_lock.hpp"
#include "platform/secret_store.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view kAlreadyRunningText =
    "Quorvel is already running. Find it in the notification area of the taskbar.";

/// How long a second copy shows the already-running notice before it exits.
inline constexpr std::chrono::milliseconds kAlreadyRunningTime{4000};

/// This copy goes on: it holds the instance lock and has its settings.
struct Started {
  InstanceLock lock;
  agent::Settings settings;
  bool first_run = false;
};

/// What start-up works with; tests answer the boxes and replace the launcher.
struct StartupEnv {
  InstallEnv install;  // its dialogs are replaced by `dialogs`
  Dialogs* dialogs = &native_dialogs();
  platform::SecretStore* store = &platform::system_secret_store();
  std::chrono::milliseconds already_running_time = kAlreadyRunningTime;
};

/// Runs start-up on the main thread with the whole command line (argv[0] included): either the
/// exit code this process ends with, or the state to go on with. Opens the log (trimmed when
/// oversized) and the display first.
std::variant<int, Started> start_up(std::span<const char* const> arguments, const StartupEnv& env = {});

}  // namespace quorvel::desktop
