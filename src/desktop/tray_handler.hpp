#pragma once
// The tray's event handler. It runs on the GUI thread inside the event loop (tray_loop.hpp):
// it creates the icon when the loop starts, shows every LinkState the controller posts, carries
// out the menu's commands, keeps the tray's working copy of the settings, saves the user's
// changes and tells the controller through its command queue. Nothing here touches the link.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/settings.hpp"
#include "desktop/controller_command.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/tray_icon.hpp"
#include "desktop/tray_menu.hpp"
#include "desktop/ui_event.hpp"

namespace quorvel::desktop {

/// The message boxes' and the picker's texts, written once here.
inline constexpr std::string_view kSignOutTitle = "Sign out of this computer?";
inline constexpr std::string_view kSignOutText = "AI apps will no longer reach this computer until you sign in again.";
inline constexpr std::string_view kFullAccessTitle = "Switch to Full access?";
inline constexpr std::string_view kFullAccessText =
    "AI apps will be able to delete files, run any command and change your system without asking you first.";
inline constexpr std::string_view kPickFolderTitle = "Choose a folder the AI may work in";

/// What the handler uses of the desktop; none of them is owned.
struct TrayServices {
  TrayBackend* backend = nullptr;
  /// confirm and show_notice.
  Dialogs* dialogs = nullptr;
  Clipboard* clipboard = nullptr;
  Opener* opener = nullptr;
  FolderPicker* picker = nullptr;
};

/// The tray while it exists.
struct TrayState {
  LinkState state;
  std::unique_ptr<TrayIcon> tray_icon;
  TrayMenu menu;
  /// The working copy of the settings; the menu is built from it.
  agent::Settings settings;
  CommandQueuePtr commands;
};

/// What the loop does after an event.
enum class LoopControl { Wait, Exit };

class TrayHandler {
 public:
  TrayHandler(agent::Settings initial_settings, CommandQueuePtr commands, TrayServices services);
  ~TrayHandler();
  TrayHandler(const TrayHandler&) = delete;
  TrayHandler& operator=(const TrayHandler&) = delete;

  /// The loop has just started: the first call creates the tray; later calls do nothing.
  LoopControl on_loop_started();

  /// One event. Everything but Exit is dropped while there is no tray.
  LoopControl handle_ui_event(const UiEvent& event);

  /// The tray, or null before it exists, after Exit and after a failed creation.
  const TrayState* tray() const { return tray_ ? &*tray_ : nullptr; }

 private:
  using SettingsChange = std::function<void(agent::Settings&)>;

  LoopControl create_tray();
  void on_status(const LinkState& state);
  void on_reload();
  LoopControl on_menu(const std::string& id);
  void add_folder();
  void apply_settings_change(SettingsChange change);
  void rebuild_menu();

  std::optional<agent::Settings> initial_settings_;
  CommandQueuePtr commands_;
  TrayServices services_;
  std::optional<TrayState> tray_;
  /// Changes made to the working copy and not yet saved. Each save reads the file afresh and
  /// applies them to it, so whatever else changed in the file meanwhile (a device written by the
  /// sign-in, an edit by hand) is kept; a failed save keeps them for the next one.
  std::vector<SettingsChange> unsaved_;
};

}  // namespace quorvel::desktop
