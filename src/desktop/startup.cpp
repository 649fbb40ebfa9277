#include "desktop/startup.hpp"

#include <fmt/format.h>

#include "desktop/gui_thread.hpp"
#include "desktop/log_file.hpp"
#include "desktop/switches.hpp"
#include "desktop/uninstall.hpp"

namespace quorvel::desktop {

std::variant<int, Started> start_up(std::span<const char* const> arguments, const StartupEnv& env) {
  // 1. The log first, so that everything after it can be traced; without it the program runs on.
  start_logging();
  init_gui();
  // 2-3. The switches; the uninstaller takes and drops the lock itself.
  const Switches switches = parse_switches(arguments);
  if (switches.uninstall) return uninstall(*env.dialogs, *env.store);
  // 4. One copy at a time. The notice is drawn by running the main loop for the wait.
  auto lock = acquire_instance_lock();
  if (!lock) {
    env.dialogs->show_notice_for(std::string(kAlreadyRunningText), env.already_running_time);
    return 0;
  }
  // 5. Install, unless this is the installed copy or a portable start.
  InstallEnv install = env.install;
  install.dialogs = env.dialogs;
  if (auto exit_code = install_self(switches.portable, *lock, install)) return *exit_code;
  // 6-7. The settings; a missing file is made with the defaults.
  auto settings = agent::load_settings();
  if (!settings) {
    env.dialogs->show_error(fmt::format("Quorvel could not load its settings: {:#}", settings.error()));
    return 0;
  }
  return Started{std::move(*lock), std::move(*settings), switches.first_run};
}

}  // namespace quorvel::desktop
