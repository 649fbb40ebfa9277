// The tray's words and menu model: the texts of every state, the entries with their enabled and
// checked flags, the folder submenus and the "Start at login" check read from the autostart file.
#include <gtest/gtest.h>

#include <set>

#include "desktop/install.hpp"
#include "desktop/sample_settings.hpp"
#include "desktop/tray_menu.hpp"
#include "support/temp_home.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using Kind = MenuItem::Kind;
using policy::PermissionProfile;

const MenuItem* find_item(const std::vector<MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if (!id.empty() && item.id == id) return &item;
    if (const auto* found = find_item(item.children, id)) return found;
  }
  return nullptr;
}

const MenuItem& item(const TrayMenu& menu, const std::string& id) {
  const auto* found = find_item(menu.menu, id);
  if (found == nullptr) throw std::runtime_error("no item " + id);
  return *found;
}

// The texts of a list of entries, separators as "-", disabled entries with "(off)", checked
// ones with "[x]".
std::vector<std::string> outline(const std::vector<MenuItem>& items) {
  std::vector<std::string> lines;
  for (const auto& entry : items) {
    if (entry.kind == Kind::Separator) {
      lines.push_back("-");
      continue;
    }
    std::string line = entry.text;
    if (entry.kind == Kind::Check) line += entry.checked ? " [x]" : " [ ]";
    if (entry.kind == Kind::Submenu) line += " >";
    if (!entry.enabled) line += " (off)";
    lines.push_back(line);
  }
  return lines;
}

TEST(TrayWords, EveryStateHasItsStatusLineAndTooltip) {
  struct Row {
    const char* name;
    LinkState state;
    std::string status;
    std::string tooltip;
  };
  const std::vector<Row> rows = {
      {"not signed in", LinkState::not_signed_in(), "Not signed in", "Quorvel: not signed in"},
      {"waiting", LinkState::waiting_for_sign_in("WXYZ-1234"), "Confirm code WXYZ-1234 in your browser",
       "Quorvel: waiting for sign-in"},
      {"connecting", LinkState::connecting(), "Connecting\u2026", "Quorvel: connecting"},
      {"online", LinkState::online("ada@example.com"), "Online \u00b7 ada@example.com", "Quorvel: online"},
      {"online, other label", LinkState::online("team"), "Online \u00b7 team", "Quorvel: online"},
      {"offline", LinkState::offline(), "Offline \u00b7 reconnecting", "Quorvel: offline"},
      {"update required", LinkState::update_required(), "Update required: download the latest Quorvel",
       "Quorvel: update required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(status_text(row.state), row.status);
    EXPECT_EQ(tooltip_text(row.state), row.tooltip);
  }
  EXPECT_EQ(std::string("Connecting\u2026"), "Connecting\xE2\x80\xA6");  // one character, not three dots
}

TEST(TrayMenuModel, TopLevelInOrderWithSignInAndSignOutByState) {
  test::TempHome home;
  struct Row {
    const char* name;
    std::optional<agent::DeviceRecord> device;
    LinkState state;
    bool sign_in;
    bool sign_out;
  };
  const std::vector<Row> rows = {
      {"not signed in", std::nullopt, LinkState::not_signed_in(), true, false},
      {"signed in", kDevice, LinkState::online("ada"), false, true},
      {"waiting, no device", std::nullopt, LinkState::waiting_for_sign_in("C0DE"), false, false},
      {"waiting with a device", kDevice, LinkState::waiting_for_sign_in("C0DE"), false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto menu = build_menu(settings_with(row.device), row.state);
    const std::string sign_in = row.sign_in ? "Sign in\u2026" : "Sign in\u2026 (off)";
    const std::string sign_out = row.sign_out ? "Sign out of this computer" : "Sign out of this computer (off)";
    EXPECT_EQ(outline(menu.menu),
              (std::vector<std::string>{status_text(row.state) + " (off)", "-", sign_in, "Open dashboard",
                                        "Copy connector URL", "-", "Permission profile >", "Workspace folders >", "-",
                                        "Start at login [ ]", sign_out, "Quit Quorvel"}));
    EXPECT_EQ(item(menu, menu.status_item).text, status_text(row.state));
    EXPECT_EQ(item(menu, menu.quit_item).text, "Quit Quorvel");
    EXPECT_EQ(item(menu, menu.dashboard_item).text, "Open dashboard");
    EXPECT_EQ(item(menu, menu.connector_url_item).text, "Copy connector URL");
    EXPECT_EQ(item(menu, menu.sign_in_item).enabled, row.sign_in);
    EXPECT_EQ(item(menu, menu.sign_out_item).enabled, row.sign_out);
  }
}

TEST(TrayMenuModel, ExactlyTheCurrentProfileIsChecked) {
  test::TempHome home;
  for (auto profile : {PermissionProfile::ReadOnly, PermissionProfile::Developer, PermissionProfile::FullAccess}) {
    SCOPED_TRACE(std::string(policy::profile_text(profile)));
    auto settings = settings_with(std::nullopt);
    settings.profile = profile;
    const auto menu = build_menu(settings, LinkState::not_signed_in());
    ASSERT_EQ(menu.profile_items.size(), 3u);
    EXPECT_EQ(menu.profile_items[0].second, PermissionProfile::ReadOnly);
    EXPECT_EQ(menu.profile_items[1].second, PermissionProfile::Developer);
    EXPECT_EQ(menu.profile_items[2].second, PermissionProfile::FullAccess);
    const auto& submenu = menu.menu[6];
    std::vector<std::string> expected = {"Read-only [ ]", "Developer [ ]", "Full access [ ]"};
    expected[static_cast<int>(profile)].replace(expected[static_cast<int>(profile)].size() - 3, 3, "[x]");
    EXPECT_EQ(outline(submenu.children), expected);
    for (const auto& [id, item_profile] : menu.profile_items) {
      EXPECT_EQ(item(menu, id).checked, item_profile == profile);
    }
  }
}

TEST(TrayMenuModel, FolderSubmenus) {
  test::TempHome home;
  {
    SCOPED_TRACE("no folders");
    const auto menu = build_menu(settings_with(std::nullopt), LinkState::not_signed_in());
    const auto& folders = menu.menu[7];
    EXPECT_EQ(outline(folders.children),
              (std::vector<std::string>{"No folders yet (off)", "-", "Add folder\u2026", "Remove a folder > (off)"}));
    EXPECT_TRUE(folders.children[3].children.empty());
    EXPECT_TRUE(menu.folder_items.empty());
    EXPECT_TRUE(menu.remove_items.empty());
    EXPECT_EQ(item(menu, menu.add_folder_item).text, "Add folder\u2026");
  }
  {
    SCOPED_TRACE("two folders, one not UTF-8");
    const std::vector<fs::path> roots = {"/home/ada/Documents", "/srv/caf\xE9"};
    const auto menu = build_menu(settings_with(std::nullopt, roots), LinkState::not_signed_in());
    const auto& folders = menu.menu[7];
    EXPECT_EQ(outline(folders.children), (std::vector<std::string>{"/home/ada/Documents", "/srv/caf\uFFFD", "-",
                                                                   "Add folder\u2026", "Remove a folder >"}));
    EXPECT_EQ(outline(folders.children[4].children),
              (std::vector<std::string>{"/home/ada/Documents", "/srv/caf\uFFFD"}));
    ASSERT_EQ(menu.folder_items.size(), 2u);
    ASSERT_EQ(menu.remove_items.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(menu.folder_items[i].second, roots[i]);  // the path itself, bytes kept
      EXPECT_EQ(menu.remove_items[i].second, roots[i]);
      EXPECT_EQ(item(menu, menu.folder_items[i].first).text, item(menu, menu.remove_items[i].first).text);
      EXPECT_NE(menu.folder_items[i].first, menu.remove_items[i].first);
    }
  }
}

TEST(TrayMenuModel, IdsAreUniqueAcrossBuilds) {
  test::TempHome home;
  const auto settings = settings_with(kDevice, {"/a", "/b"});
  std::set<std::string> seen;
  std::size_t count = 0;
  for (int build = 0; build < 2; ++build) {
    const auto menu = build_menu(settings, LinkState::connecting());
    std::function<void(const std::vector<MenuItem>&)> collect = [&](const std::vector<MenuItem>& items) {
      for (const auto& entry : items) {
        if (entry.kind != Kind::Separator) {
          seen.insert(entry.id);
          ++count;
        }
        collect(entry.children);
      }
    };
    collect(menu.menu);
  }
  EXPECT_EQ(seen.size(), count);
}

TEST(TrayMenuModel, StartAtLoginFollowsTheAutostartFile) {
  test::TempHome home;
  const auto path = autostart_entry_path();
  ASSERT_TRUE(path);
  struct Row {
    const char* name;
    std::optional<std::string> content;
    bool checked;
  };
  const std::vector<Row> rows = {
      {"no file", std::nullopt, false},
      {"a valid entry", "[Desktop Entry]\nType=Application\nName=Quorvel\nExec=/x/quorvel --background\n", true},
      {"hidden", "[Desktop Entry]\nType=Application\nName=Quorvel\nExec=/x/quorvel\nHidden=true\n", false},
      {"not a desktop entry", "just some text\n", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    fs::remove(*path, ignored);
    if (row.content) test::write_file(*path, *row.content);
    const auto menu = build_menu(settings_with(std::nullopt), LinkState::not_signed_in());
    EXPECT_EQ(item(menu, menu.start_with_windows_item).checked, row.checked);
    EXPECT_EQ(item(menu, menu.start_with_windows_item).kind, Kind::Check);
  }
  {
    SCOPED_TRACE("turned on and off by set_start_with_windows");
    ASSERT_TRUE(set_start_with_windows(true));
    auto menu = build_menu(settings_with(std::nullopt), LinkState::not_signed_in());
    EXPECT_TRUE(item(menu, menu.start_with_windows_item).checked);
    ASSERT_TRUE(set_start_with_windows(false));
    menu = build_menu(settings_with(std::nullopt), LinkState::not_signed_in());
    EXPECT_FALSE(item(menu, menu.start_with_windows_item).checked);
  }
}

TEST(SameFolder, ComponentWiseAndCaseSensitive) {
  struct Row {
    const char* name;
    fs::path a;
    fs::path b;
    bool same;
  };
  const std::vector<Row> rows = {
      {"identical", "/home/ada/src", "/home/ada/src", true},
      {"trailing separator", "/home/ada/src/", "/home/ada/src", true},
      {"two trailing separators", "/home/ada/src//", "/home/ada/src", true},
      {"doubled separator inside", "/home//ada/src", "/home/ada/src", true},
      {"letter case counts", "/home/ada/Src", "/home/ada/src", false},
      {"a parent is not the folder", "/home/ada", "/home/ada/src", false},
      {"relative is not absolute", "home/ada", "/home/ada", false},
      {"a dot component is not resolved", "/home/./ada", "/home/ada", false},
      {"the root", "/", "//", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(same_folder(row.a, row.b), row.same);
    EXPECT_EQ(same_folder(row.b, row.a), row.same);
  }
}

}  // namespace
}  // namespace quorvel::desktop
