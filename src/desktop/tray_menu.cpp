/*
 * Builds the whole tray menu as plain MenuItem values. Every clickable item gets a fresh
 * process-wide id, recorded in a TrayMenu field or in its id/profile and id/path lists, so the
 * handler can map a reported id back to its action. The status and tooltip words come from a
 * switch over LinkState::Kind, and the Online and WaitingForSignIn texts carry the state's text.
 * same_folder compares paths component by component for folder lookups.
 */
#include "desktop/tray_menu.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>

#include "common/utf.hpp"
#include "desktop/install.hpp"

namespace quorvel::desktop {

namespace {

namespace fs = std::filesystem;
using Kind = MenuItem::Kind;
using policy::PermissionProfile;

// Ids are never reused in a process: a click from a menu that has since been replaced must not
// land on an item of the new one.
std::string next_id() {
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add returns the old value, so the first id is quorvel-item-1. Relaxed order is enough
  // because only the uniqueness of each value matters.
  return fmt::format("quorvel-item-{}", counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Disabled informational items pass no id_out; their id is made but recorded nowhere.
MenuItem plain(std::string text, bool enabled, std::string* id_out = nullptr) {
  MenuItem item{Kind::Plain, next_id(), std::move(text), enabled, false, {}};
  if (id_out != nullptr) *id_out = item.id;
  return item;
}

// Check items are always enabled, and id_out must not be null because each one is recorded.
MenuItem check(std::string text, bool checked, std::string* id_out) {
  MenuItem item{Kind::Check, next_id(), std::move(text), true, checked, {}};
  *id_out = item.id;
  return item;
}

MenuItem submenu(std::string text, bool enabled, std::vector<MenuItem> children) {
  return {Kind::Submenu, next_id(), std::move(text), enabled, false, std::move(children)};
}

MenuItem separator() { return {Kind::Separator, {}, {}, true, false, {}}; }

// Path bytes that are not valid UTF-8 are shown lossily; the TrayMenu lists keep the original
// path.
std::string folder_text(const fs::path& folder) { return common::utf8_lossy(folder.native()); }

// The components of a path without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  // Example: "/a/b/" iterates as "/", "a", "b", ""; dropping the empty part makes it equal to
  // "/a/b".
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::string status_text(const LinkState& state) {
  switch (state.kind) {
    case LinkState::Kind::NotSignedIn: return "Not signed in";
    case LinkState::Kind::WaitingForSignIn: return fmt::format("Confirm code {} in your browser", state.text);
    case LinkState::Kind::Connecting: return "Connecting\u2026";
    case LinkState::Kind::Online: return fmt::format("Online \u00b7 {}", state.text);
    case LinkState::Kind::Offline: return "Offline \u00b7 reconnecting";
    case LinkState::Kind::UpdateRequired: return "Update required: download the latest Quorvel";
  }
  // Reached only for a kind value outside the six enumerators.
  return "Not signed in";
}

std::string_view tooltip_word(const LinkState& state) {
  switch (state.kind) {
    case LinkState::Kind::NotSignedIn: return "not signed in";
    case LinkState::Kind::WaitingForSignIn: return "waiting for sign-in";
    case LinkState::Kind::Connecting: return "connecting";
    case LinkState::Kind::Online: return "online";
    case LinkState::Kind::Offline: return "offline";
    case LinkState::Kind::UpdateRequired: return "update required";
  }
  return "not signed in";
}

std::string tooltip_text(const LinkState& state) { return fmt::format("Quorvel: {}", tooltip_word(state)); }

TrayMenu build_menu(const agent::Settings& settings, const LinkState& state) {
  TrayMenu built;
  const bool waiting = state.kind == LinkState::Kind::WaitingForSignIn;
  // Signed in means the settings hold a device, whatever the link state.
  const bool signed_in = settings.device.has_value();

  // "Permission profile": exactly one of the three is checked.
  std::vector<MenuItem> profiles;
  const std::pair<const char*, PermissionProfile> profile_rows[] = {
      {"Read-only", PermissionProfile::ReadOnly},
      {"Developer", PermissionProfile::Developer},
      {"Full access", PermissionProfile::FullAccess},
  };
  for (const auto& [text, profile] : profile_rows) {
    std::string id;
    profiles.push_back(check(text, settings.profile == profile, &id));
    built.profile_items.emplace_back(std::move(id), profile);
  }

  // "Workspace folders": the folders (or "No folders yet"), a separator, "Add folder…" and
  // "Remove a folder" with the same folders.
  std::vector<MenuItem> folders;
  std::vector<MenuItem> removals;
  // The placeholder is disabled and has no recorded id, so it cannot be acted on.
  if (settings.roots.empty()) folders.push_back(plain("No folders yet", false));
  for (const auto& root : settings.roots) {
    std::string open_id;
    std::string remove_id;
    // Each root gets two items with distinct ids, one that opens it and one under "Remove a
    // folder", both mapped to the same path.
    folders.push_back(plain(folder_text(root), true, &open_id));
    removals.push_back(plain(folder_text(root), true, &remove_id));
    built.folder_items.emplace_back(std::move(open_id), root);
    built.remove_items.emplace_back(std::move(remove_id), root);
  }
  folders.push_back(separator());
  folders.push_back(plain("Add folder\u2026", true, &built.add_folder_item));
  // With no roots this submenu is still shown, but disabled and empty.
  folders.push_back(submenu("Remove a folder", !settings.roots.empty(), std::move(removals)));

  auto& menu = built.menu;
  // The status line is disabled; its id is kept so its text can be changed in place.
  menu.push_back(plain(status_text(state), false, &built.status_item));
  menu.push_back(separator());
  // Sign in is offered only while no device is stored and no sign-in is already waiting for its
  // code.
  menu.push_back(plain("Sign in\u2026", !waiting && !signed_in, &built.sign_in_item));
  menu.push_back(plain("Open dashboard", true, &built.dashboard_item));
  menu.push_back(plain("Copy connector URL", true, &built.connector_url_item));
  menu.push_back(separator());
  menu.push_back(submenu("Permission profile", true, std::move(profiles)));
  menu.push_back(submenu("Workspace folders", true, std::move(folders)));
  menu.push_back(separator());
  // The checked state is read from the autostart entry at build time, not from the settings.
  menu.push_back(check("Start at login", start_with_windows_enabled(), &built.start_with_windows_item));
  menu.push_back(plain("Sign out of this computer", signed_in, &built.sign_out_item));
  menu.push_back(plain("Quit Quorvel", true, &built.quit_item));
  return built;
}

bool same_folder(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

}  // namespace quorvel::desktop
