// Quorvel's entry point. Start-up (log, switches, uninstall, one instance, self-install,
// settings) runs first; then the main thread becomes the tray's event loop and the thread
// "quorvel-runtime" runs the controller, which owns the relay link. The process ends when the
// controller, told to quit from the menu or by a signal, has stopped the link and the tray's loop
// has seen its Exit; after a signal it ends within a bound whatever holds it up (end_signals.hpp).
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

#include "common/log.hpp"
#include "desktop/clipboard_gtk.hpp"
#include "desktop/controller.hpp"
#include "desktop/controller_command.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/end_signals.hpp"
#include "desktop/gui_thread.hpp"
#include "desktop/harden.hpp"
#include "desktop/screen_xcb.hpp"
#include "desktop/startup.hpp"
#include "desktop/tray_loop.hpp"
#include "platform/containment.hpp"
#include "platform/environment.hpp"
#include "platform/job_keeper.hpp"
#include "platform/process_job.hpp"
#include "platform/run_folders.hpp"
#include "tools/desktop_services.hpp"
#include "tools/tool.hpp"

namespace {

using namespace quorvel;

// What the process does last. Linux does not end a process's children with it: the commands that
// shell_run calls and terminal sessions started are ended here. The clipboard is handed to the
// clipboard manager, so that a copied connector address outlives the program. The runtime thread
// is not joined: a link that ignored its stop must not hold the exit up.
[[noreturn]] void end_process(int exit_code) {
  platform::close_all_jobs();
  // No program of a run is left now: the runs' temporary folders go with them.
  platform::remove_run_folders();
  if (desktop::gui_available()) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  common::log::flush();
  ::_exit(exit_code);
}

}  // namespace

int main(int argc, char** argv) {
  desktop::harden_process();
  // Before any thread starts: the keeper ends every job should this process end in any way.
  platform::start_job_keeper();
  // GTK's X11 backend: the clipboard and screen tools speak X11 (XWayland on a Wayland session).
  gdk_set_allowed_backends("x11");
  // Nothing here draws with GL. Without this GDK loads the whole GL stack when it opens the
  // display (tens of megabytes with a software renderer) only to pick visuals that go unused.
  // Quorvel's own GTK only: the programs it starts get the user's environment. No thread runs yet.
  platform::set_for_this_process_only("GDK_GL", "disable");

  auto outcome = desktop::start_up(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (const int* exit_code = std::get_if<int>(&outcome)) return *exit_code;
  auto& started = std::get<desktop::Started>(outcome);
  // This copy holds the instance lock: what an earlier Quorvel left running goes before the link.
  platform::sweep_left_jobs();
  platform::sweep_left_run_folders();

  // The desktop's clipboard and screen, before any tool can be called.
  tools::set_clipboard(std::make_shared<desktop::ClipboardGtk>());
  tools::set_screen_source(std::make_shared<desktop::ScreenXcb>());

  auto loop = desktop::make_tray_loop();
  auto commands = desktop::make_command_queue();
  desktop::ControllerSetup setup;
  setup.proxy = loop;
  setup.commands = commands;
  setup.registry = tools::build_registry();
  // SIGTERM, SIGINT and SIGHUP end the program from here on, the controller started or not.
  desktop::EndSignals end_signals(commands, loop, [] { end_process(0); });
  try {
    desktop::start_runtime_thread(std::move(setup), started.first_run).detach();
  } catch (const std::system_error& failure) {
    desktop::show_error(fmt::format("Quorvel could not start: {}", failure.code().message()));
    return 0;
  }

  end_process(desktop::run_tray(std::move(started.settings), commands, loop));
}
