// The AppIndicator backend on the Xvfb display and session bus of scripts/isolated.sh (no
// StatusNotifier host there, so AppIndicator shows its XEmbed fallback): clicks reach the
// callback with the item's id, building or replacing a menu reports none, and the images are PNG
// files in a private folder that goes with the icon.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "desktop/gui_thread.hpp"
#include "desktop/tray_icon_gtk.hpp"
#include "support/display_turn.hpp"
#include "support/temp_home.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

agent::Settings two_folders() {
  agent::Settings settings;
  settings.relay = "https://relay.example";
  settings.roots = {"/srv/a", "/srv/b"};
  return settings;
}

TEST(AppIndicatorTray, ClicksCarryTheItemIdAndBuildingReportsNone) {
  test::DisplayTurn turn;
  if (!init_gui()) GTEST_SKIP() << "no display";
  test::TempHome home;
  std::vector<std::string> clicks;
  auto menu = build_menu(two_folders(), LinkState::connecting());
  auto created = AppIndicatorIcon::create("quorvel-test-clicks", menu, "Quorvel: connecting", render_tray_icon(false),
                                          [&](const std::string& id) { clicks.push_back(id); });
  ASSERT_TRUE(created) << created.error().message();
  auto& icon = **created;
  EXPECT_TRUE(clicks.empty());  // the checked profile item was set before its handler was connected

  gtk_menu_item_activate(GTK_MENU_ITEM(icon.item_widget(menu.quit_item)));
  gtk_menu_item_activate(GTK_MENU_ITEM(icon.item_widget(menu.remove_items[1].first)));
  EXPECT_EQ(clicks, (std::vector<std::string>{menu.quit_item, menu.remove_items[1].first}));

  // A check item flips when clicked, before the click is reported.
  const auto& full_access = menu.profile_items[2].first;
  EXPECT_EQ(icon.checked(full_access), false);
  EXPECT_EQ(icon.checked(menu.profile_items[1].first), true);
  gtk_menu_item_activate(GTK_MENU_ITEM(icon.item_widget(full_access)));
  EXPECT_EQ(icon.checked(full_access), true);
  EXPECT_EQ(clicks.back(), full_access);
  EXPECT_EQ(icon.checked(menu.quit_item), std::nullopt);  // not a check item
  EXPECT_EQ(icon.checked("no-such-item"), std::nullopt);

  icon.set_item_text(menu.status_item, "Connector URL copied");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(icon.item_widget(menu.status_item))), "Connector URL copied");
  EXPECT_FALSE(gtk_widget_get_sensitive(icon.item_widget(menu.status_item)));

  // Replacing the menu reports nothing; the old ids are gone.
  clicks.clear();
  auto rebuilt = build_menu(two_folders(), LinkState::connecting());
  ASSERT_TRUE(icon.set_menu(rebuilt));
  EXPECT_TRUE(clicks.empty());
  EXPECT_EQ(icon.item_widget(menu.quit_item), nullptr);
  ASSERT_NE(icon.item_widget(rebuilt.quit_item), nullptr);
  EXPECT_EQ(icon.checked(rebuilt.profile_items[2].first), false);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(icon.item_widget(rebuilt.add_folder_item))), "Add folder\u2026");
}

TEST(AppIndicatorTray, ImagesArePngFilesInAPrivateFolderRemovedWithTheIcon) {
  test::DisplayTurn turn;
  if (!init_gui()) GTEST_SKIP() << "no display";
  test::TempHome home;
  auto menu = build_menu(two_folders(), LinkState::offline());
  fs::path folder;
  {
    auto created = AppIndicatorIcon::create("quorvel-test-images", menu, "Quorvel: offline", render_tray_icon(false),
                                            [](const std::string&) {});
    ASSERT_TRUE(created) << created.error().message();
    auto& icon = **created;
    folder = icon.icon_folder();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const std::string grey = icon.icon_name();
    ASSERT_FALSE(grey.empty());
    icon.set_image(render_tray_icon(true));
    const std::string colour = icon.icon_name();
    EXPECT_NE(colour, grey);
    icon.set_image(render_tray_icon(false));
    EXPECT_EQ(icon.icon_name(), grey);  // the same image keeps its file and name
    icon.set_image(std::nullopt);
    EXPECT_EQ(icon.icon_name(), "");

    // The colour file holds the rendered pixels, straight alpha.
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((folder / (colour + ".png")).c_str(), &error);
    ASSERT_NE(pixbuf, nullptr) << (error != nullptr ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* tile = pixels + 16 * stride + 3 * 4;
    EXPECT_EQ((std::vector<int>{tile[0], tile[1], tile[2], tile[3]}), (std::vector<int>{255, 178, 36, 255}));
    g_object_unref(pixbuf);
  }
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace quorvel::desktop
