// The AppIndicator backend on the Xvfb display and session bus of scripts/isolated.sh (no
// StatusNotifier host there, so AppIndicator shows its XEmbed fallback): clicks reach the
// callback with the item's id, building or replacing a menu reports none, and the images are PNG
// files in a private folder that goes with the icon; with trayer as the XEmbed tray, the pixels
// each state shows.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "desktop/gui_thread.hpp"
#include "desktop/screen_xcb.hpp"
#include "desktop/tray_icon_gtk.hpp"
#include "support/child_process.hpp"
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

// trayer, the XEmbed tray of tray_screenshot.sh (a panel at the top right as wide as its icon),
// and the screen area its panel covers.
class Trayer {
 public:
  Trayer()
      : process_({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                  "--SetDockType", "true", "--transparent", "false", "--tint", "0xf0f0f0", "--expand", "false"}) {}

  struct Area {
    int x = 0, y = 0, width = 0, height = 0;
  };
  /// The panel's place on the screen, once it holds an icon (it grows to hold it).
  std::optional<Area> panel_with_icon() const {
    std::optional<Area> found;
    run_gui_for(std::chrono::seconds(20), [&] {
      found = geometry();
      return found && found->width >= 16;
    });
    return found && found->width >= 16 ? found : std::nullopt;
  }

 private:
  static std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "re")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      ::pclose(pipe);
    }
    return out;
  }
  static std::optional<Area> geometry() {
    const std::string panel = output_of("xdotool search --classname '^panel$' 2>/dev/null | head -n 1");
    if (panel.empty()) return std::nullopt;
    const std::string shell = output_of("xdotool getwindowgeometry --shell " + panel.substr(0, panel.find('\n')));
    Area area;
    int found = 0;
    for (const auto& [key, field] : {std::pair{"X=", &area.x}, std::pair{"Y=", &area.y},
                                     std::pair{"WIDTH=", &area.width}, std::pair{"HEIGHT=", &area.height}}) {
      const auto at = shell.find(std::string("\n") + key);
      if (at == std::string::npos) continue;
      *field = std::atoi(shell.c_str() + at + 1 + std::strlen(key));
      ++found;
    }
    return found == 4 ? std::optional<Area>(area) : std::nullopt;
  }

  test::ChildProcess process_;
};

struct Shares {
  double amber = 0;  // the colour icon's tile
  double grey = 0;   // the grey icon's tile over the panel's background
};

// How much of the panel shows the colour icon's amber tile, and how much the grey icon's tile (a
// grey of alpha 175 over the background, read at the panel's corner, which the icon's rounded
// corner leaves uncovered).
Shares icon_shares(const Trayer::Area& panel) {
  tools::Monitor rect;
  rect.x = panel.x;
  rect.y = panel.y;
  rect.width = static_cast<std::uint32_t>(panel.width);
  rect.height = static_cast<std::uint32_t>(panel.height);
  auto shot = ScreenXcb().capture(rect);
  if (!shot || shot->width != rect.width || shot->height != rect.height) return {};
  auto pixel = [&](int x, int y) {
    return shot->pixels.data() + (static_cast<std::size_t>(y - panel.y) * shot->width + (x - panel.x)) * 4;
  };
  const auto near = [](const std::uint8_t* p, int r, int g, int b, int tolerance) {
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
  };
  const int background = pixel(panel.x, panel.y)[0];
  const int grey = (186 * 175 + background * 80) / 255;
  int amber = 0;
  int greys = 0;
  for (int y = panel.y; y < panel.y + panel.height; ++y) {
    for (int x = panel.x; x < panel.x + panel.width; ++x) {
      amber += near(pixel(x, y), 255, 178, 36, 24) ? 1 : 0;
      greys += near(pixel(x, y), grey, grey, grey, 12) ? 1 : 0;
    }
  }
  const double area = static_cast<double>(panel.width) * panel.height;
  return {amber / area, greys / area};
}

// No StatusNotifier watcher on this session bus: AppIndicator shows an XEmbed icon in trayer. The
// states as the tray goes through them: grey before the link is up, colour once it is online (an
// image first shown after the indicator was made, as in the program), grey again when offline.
// Each shows its own icon, never GTK's missing-image icon.
TEST(AppIndicatorTray, EachStateShowsItsIconInAnXembedTray) {
  test::DisplayTurn turn;
  if (!init_gui()) GTEST_SKIP() << "no display";
  test::TempHome home;
  Trayer trayer;
  auto menu = build_menu(two_folders(), LinkState::connecting());
  auto created = AppIndicatorIcon::create("quorvel-test-xembed", menu, "Quorvel: connecting", render_tray_icon(false),
                                          [](const std::string&) {});
  ASSERT_TRUE(created) << created.error().message();
  auto& icon = **created;
  const auto panel = trayer.panel_with_icon();
  ASSERT_TRUE(panel) << "no icon in the tray";

  struct Step {
    const char* state;
    bool online;
  };
  for (const Step step : {Step{"connecting", false}, Step{"online", true}, Step{"offline", false}}) {
    SCOPED_TRACE(step.state);
    icon.set_image(render_tray_icon(step.online));
    // The tray draws from the main loop: run it, and give the icon time to be drawn.
    Shares shares;
    run_gui_for(std::chrono::seconds(10), [&] {
      shares = icon_shares(*panel);
      return step.online ? shares.amber > 0.25 : shares.grey > 0.25 && shares.amber == 0;
    });
    if (step.online) {
      EXPECT_GT(shares.amber, 0.25) << "the coloured icon's tile covers little of the tray: " << shares.amber;
    } else {
      EXPECT_GT(shares.grey, 0.25) << "the grey icon's tile covers little of the tray: " << shares.grey;
      EXPECT_EQ(shares.amber, 0);
    }
  }
}

}  // namespace
}  // namespace quorvel::desktop
