#include "desktop/tray_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/log.hpp"
#include "common/utf.hpp"
#include "desktop/install.hpp"

namespace quorvel::desktop {

namespace {

namespace fs = std::filesystem;
namespace log = common::log;
using policy::PermissionProfile;

constexpr std::string_view kTrayTarget = "Quorvel::tray";

std::string base_address(const std::string& relay) {
  const auto end = relay.find_last_not_of('/');
  return end == std::string::npos ? std::string() : relay.substr(0, end + 1);
}

bool holds_folder(const std::vector<fs::path>& roots, const fs::path& folder) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return same_folder(root, folder); });
}

// Asks the controller to quit: it stops the link and posts Exit. Without a controller (the runtime
// could not be built, or it has ended) nobody would post Exit, so the loop ends here.
LoopControl quit_through_controller(CommandQueue& commands) {
  return commands.try_push(ControllerCommand::Quit) == common::TryPush::Closed ? LoopControl::Exit : LoopControl::Wait;
}

}  // namespace

TrayHandler::TrayHandler(agent::Settings initial_settings, CommandQueuePtr commands, TrayServices services)
    : initial_settings_(std::move(initial_settings)), commands_(std::move(commands)), services_(services) {}

TrayHandler::~TrayHandler() = default;

LoopControl TrayHandler::on_loop_started() {
  if (initial_settings_) return create_tray();
  return LoopControl::Wait;
}

LoopControl TrayHandler::create_tray() {
  agent::Settings settings = std::move(*initial_settings_);
  initial_settings_.reset();
  LinkState state = settings.device ? LinkState::connecting() : LinkState::not_signed_in();
  TrayMenu menu = build_menu(settings, state);
  auto icon = services_.backend->create_icon(menu, tooltip_text(state), render_tray_icon(false));
  if (!icon) {
    // No second attempt: the controller stops and posts Exit, which ends the loop.
    log::error("Quorvel", fmt::format("cannot create the tray icon: {}", icon.error()));
    return quit_through_controller(*commands_);
  }
  tray_.emplace(TrayState{std::move(state), std::move(*icon), std::move(menu), std::move(settings), commands_});
  return LoopControl::Wait;
}

LoopControl TrayHandler::handle_ui_event(const UiEvent& event) {
  if (std::holds_alternative<UiEvent::Exit>(event.value)) {
    tray_.reset();  // the icon leaves the notification area, the menu is destroyed
    return LoopControl::Exit;
  }
  if (!tray_) return LoopControl::Wait;
  if (const auto* status = std::get_if<UiEvent::Status>(&event.value)) {
    on_status(status->state);
  } else if (std::holds_alternative<UiEvent::Reload>(event.value)) {
    on_reload();
  } else if (const auto* menu = std::get_if<UiEvent::Menu>(&event.value)) {
    if (on_menu(menu->id) == LoopControl::Exit) {
      tray_.reset();
      return LoopControl::Exit;
    }
  }
  return LoopControl::Wait;
}

void TrayHandler::on_status(const LinkState& state) {
  auto& tray = *tray_;
  tray.tray_icon->set_image(render_tray_icon(state.kind == LinkState::Kind::Online));
  tray.tray_icon->set_tooltip(tooltip_text(state));
  const LinkState old = std::exchange(tray.state, state);
  const bool was_waiting = old.kind == LinkState::Kind::WaitingForSignIn;
  const bool is_waiting = state.kind == LinkState::Kind::WaitingForSignIn;
  // "Sign in…" is enabled by whether the state is WaitingForSignIn: only then is a new menu needed.
  if (was_waiting != is_waiting) {
    rebuild_menu();
  } else {
    tray.tray_icon->set_item_text(tray.menu.status_item, status_text(state));
  }
}

void TrayHandler::on_reload() {
  auto loaded = agent::load_settings();
  if (!loaded) {
    log::error(kTrayTarget, fmt::format("{:#}", loaded.error()));
    return;
  }
  for (const auto& change : unsaved_) change(*loaded);
  tray_->settings = std::move(*loaded);
  rebuild_menu();
}

LoopControl TrayHandler::on_menu(const std::string& id) {
  auto& tray = *tray_;
  // Copies: an action may replace the menu (and the settings) while it runs.
  const TrayMenu menu = tray.menu;
  const std::string base = base_address(tray.settings.relay);
  CommandQueue& commands = *tray.commands;
  Dialogs& dialogs = *services_.dialogs;

  if (id == menu.quit_item) {
    return quit_through_controller(commands);
  } else if (id == menu.sign_in_item) {
    send_command(commands, ControllerCommand::SignIn);
  } else if (id == menu.dashboard_item) {
    (void)services_.opener->open_address(base + "/app");
  } else if (id == menu.connector_url_item) {
    if (services_.clipboard->set_text(base + "/mcp")) {
      tray.tray_icon->set_item_text(menu.status_item, std::string(kConnectorUrlCopied));
    }
  } else if (id == menu.start_with_windows_item) {
    // The click has already flipped the check mark: its state now is what the user asked for.
    const auto on = tray.tray_icon->checked(id);
    if (!on) return LoopControl::Wait;
    if (auto changed = set_start_with_windows(*on); !changed) {
      dialogs.show_notice(fmt::format("Quorvel could not change the startup setting: {}", changed.error()));
    }
  } else if (id == menu.sign_out_item) {
    if (dialogs.confirm(kSignOutTitle, kSignOutText)) send_command(commands, ControllerCommand::SignOut);
  } else if (id == menu.add_folder_item) {
    add_folder();
  } else if (auto profile = std::find_if(menu.profile_items.begin(), menu.profile_items.end(),
                                         [&](const auto& entry) { return entry.first == id; });
             profile != menu.profile_items.end()) {
    const PermissionProfile chosen = profile->second;
    if (chosen == PermissionProfile::FullAccess && !dialogs.confirm(kFullAccessTitle, kFullAccessText)) {
      rebuild_menu();  // puts back the check marks the click flipped
      return LoopControl::Wait;
    }
    apply_settings_change([chosen](agent::Settings& settings) { settings.profile = chosen; });
  } else if (auto removal = std::find_if(menu.remove_items.begin(), menu.remove_items.end(),
                                         [&](const auto& entry) { return entry.first == id; });
             removal != menu.remove_items.end()) {
    apply_settings_change([folder = removal->second](agent::Settings& settings) {
      std::erase_if(settings.roots, [&](const fs::path& root) { return same_folder(root, folder); });
    });
  } else if (auto open = std::find_if(menu.folder_items.begin(), menu.folder_items.end(),
                                      [&](const auto& entry) { return entry.first == id; });
             open != menu.folder_items.end()) {
    (void)services_.opener->open_folder(open->second);
  }
  return LoopControl::Wait;
}

void TrayHandler::add_folder() {
  const auto chosen = services_.picker->pick_folder(kPickFolderTitle);
  if (!chosen) return;
  // The picker may give something that is no folder here (a remote location, a folder removed
  // meanwhile): the user learns why nothing was added.
  std::error_code error;
  if (!chosen->is_absolute() || !fs::is_directory(*chosen, error)) {
    services_.dialogs->show_notice(fmt::format("Quorvel could not add {}: it is not a folder on this computer.",
                                               common::utf8_lossy(chosen->native())));
    return;
  }
  if (!tray_ || holds_folder(tray_->settings.roots, *chosen)) return;
  apply_settings_change([folder = *chosen](agent::Settings& settings) {
    if (!holds_folder(settings.roots, folder)) settings.roots.push_back(folder);
  });
}

void TrayHandler::apply_settings_change(SettingsChange change) {
  auto& tray = *tray_;
  change(tray.settings);
  unsaved_.push_back(std::move(change));
  // The file as it is now with the tray's changes on top, under the one settings lock, so that
  // whatever else changed meanwhile (a device written by the sign-in, an edit by hand) is kept.
  // Without a file the tray's whole working copy is saved, its device record included.
  const agent::Settings working_copy = tray.settings;
  auto saved = agent::update_settings(
      [this](agent::Settings& settings) {
        for (const auto& pending : unsaved_) pending(settings);
      },
      &working_copy);
  if (!saved) {
    services_.dialogs->show_notice(fmt::format("Quorvel could not save its settings: {}", saved.error()));
    return;
  }
  unsaved_.clear();
  tray.settings = std::move(*saved);
  rebuild_menu();
  send_command(*tray.commands, ControllerCommand::SettingsChanged);
}

void TrayHandler::rebuild_menu() {
  auto& tray = *tray_;
  TrayMenu menu = build_menu(tray.settings, tray.state);
  if (auto attached = tray.tray_icon->set_menu(menu); !attached) {
    log::error(kTrayTarget, fmt::format("cannot rebuild the tray menu: {}", attached.error()));
    return;
  }
  tray.menu = std::move(menu);
}

}  // namespace quorvel::desktop
