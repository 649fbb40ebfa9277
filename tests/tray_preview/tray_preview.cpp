// Shows the tray as a signed-in, online Quorvel with two workspace folders: the real icon, the
// real menu from build_menu, on the AppIndicator backend. Clicked item ids are printed. Runs
// until SIGTERM or SIGINT, or for the seconds given as the first argument.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/gui_thread.hpp"
#include "desktop/tray_icon_gtk.hpp"

namespace desktop = quorvel::desktop;

namespace {

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  if (!desktop::init_gui()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  quorvel::agent::Settings settings;
  settings.relay = "https://relay.example";
  settings.roots = {"/home/ada/Documents", "/home/ada/src/quorvel"};
  settings.device = quorvel::agent::DeviceRecord{"dev-1", "ada@example.com"};
  const auto state = desktop::LinkState::online("ada@example.com");
  auto icon = desktop::AppIndicatorIcon::create("quorvel", desktop::build_menu(settings, state),
                                                desktop::tooltip_text(state), desktop::render_tray_icon(true),
                                                [](const std::string& id) {
                                                  std::printf("clicked %s\n", id.c_str());
                                                  std::fflush(stdout);
                                                });
  if (!icon) {
    std::fprintf(stderr, "cannot create the tray icon: %s\n", icon.error().message().c_str());
    return 1;
  }
  g_unix_signal_add(SIGTERM, &quit, nullptr);
  g_unix_signal_add(SIGINT, &quit, nullptr);
  if (argc > 1) g_timeout_add_seconds(static_cast<guint>(std::atoi(argv[1])), &quit, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
