#pragma once
// The tray's words and its menu, without any toolkit: the status line and tooltip of each
// LinkState, and build_menu, which describes the whole menu from the settings and the state. The
// GTK backend (tray_icon_gtk.hpp) turns a TrayMenu into real widgets; the handler recognises a
// click by the item id it reports. The menu is never edited item by item (apart from the status
// line's text): a change builds a new TrayMenu with new ids, so a click that was still on its way
// from a replaced menu matches nothing.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "agent/settings.hpp"
#include "desktop/ui_event.hpp"
#include "policy/risk.hpp"

namespace quorvel::desktop {

/// The status line of the menu: "Online · {label}", "Connecting…", ...
std::string status_text(const LinkState& state);

/// The word of the tooltip: "online", "connecting", ...
std::string_view tooltip_word(const LinkState& state);

/// The tooltip: "Quorvel: {word}".
std::string tooltip_text(const LinkState& state);

/// The status line's text after "Copy connector URL" put the address on the clipboard.
inline constexpr std::string_view kConnectorUrlCopied = "Connector URL copied";

/// One entry of a menu as the toolkit shows it.
struct MenuItem {
  enum class Kind { Plain, Check, Submenu, Separator };
  Kind kind = Kind::Plain;
  /// Unique in the process; empty for a separator.
  std::string id;
  std::string text;
  bool enabled = true;
  /// Check items only.
  bool checked = false;
  /// Submenus only.
  std::vector<MenuItem> children;

  bool operator==(const MenuItem&) const = default;
};

/// A built menu and the ids of the items the handler acts on.
struct TrayMenu {
  /// Read-only, Developer, Full access.
  std::vector<std::pair<std::string, policy::PermissionProfile>> profile_items;
  /// The items of "Remove a folder", one per workspace folder in the order of the settings.
  std::vector<std::pair<std::string, std::filesystem::path>> remove_items;
  /// The items of "Workspace folders" that open a folder, in the same order.
  std::vector<std::pair<std::string, std::filesystem::path>> folder_items;
  std::string status_item;
  std::string sign_in_item;
  std::string dashboard_item;
  std::string connector_url_item;
  std::string add_folder_item;
  /// "Start at login", a check item.
  std::string start_with_windows_item;
  std::string sign_out_item;
  std::string quit_item;
  /// The top level of the menu, in order.
  std::vector<MenuItem> menu;
};

/// The whole menu for `settings` and `state`. Reads whether the autostart entry is on; changes
/// nothing.
TrayMenu build_menu(const agent::Settings& settings, const LinkState& state);

/// Whether two folders are the same workspace folder: their components are equal one by one
/// (byte for byte, so letter case counts); repeated and trailing separators make no difference.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quorvel::desktop
