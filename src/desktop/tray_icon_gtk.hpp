#pragma once
// The notification-area icon through libayatana-appindicator3 (a StatusNotifierItem; without a
// StatusNotifier host it falls back to an XEmbed icon by itself) with a GtkMenu. AppIndicator
// takes icons by name from a folder, so each image is written once as a PNG file into a private
// folder (0700, under $XDG_RUNTIME_DIR, else the temporary folder) that goes with the icon. Every
// image the tray draws is written there before the indicator is made: the icon theme that finds
// the files scans the folder once.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "desktop/tray_icon.hpp"

typedef struct _AppIndicator AppIndicator;

namespace quorvel::desktop {

/// Called on the GUI thread with the id of a clicked menu item.
using MenuClick = std::function<void(const std::string& id)>;

class AppIndicatorIcon final : public TrayIcon {
 public:
  ~AppIndicatorIcon() override;
  AppIndicatorIcon(const AppIndicatorIcon&) = delete;
  AppIndicatorIcon& operator=(const AppIndicatorIcon&) = delete;

  /// The icon with its menu, tooltip and image, shown at once. Errors: no display, the icon
  /// folder or an image file cannot be written, the indicator cannot be made.
  static Expected<std::unique_ptr<AppIndicatorIcon>, common::Error> create(std::string indicator_id,
                                                                           const TrayMenu& menu,
                                                                           const std::string& tooltip,
                                                                           const std::optional<TrayImage>& image,
                                                                           MenuClick on_click);

  void set_image(const std::optional<TrayImage>& image) override;
  void set_tooltip(const std::string& text) override;
  Expected<void, common::Error> set_menu(const TrayMenu& menu) override;
  void set_item_text(const std::string& id, const std::string& text) override;
  std::optional<bool> checked(const std::string& id) const override;

  /// The widget of an item of the attached menu (tests and the screenshot script click it).
  GtkWidget* item_widget(const std::string& id) const;
  /// The attached GtkMenu.
  GtkWidget* menu_widget() const { return menu_; }
  /// The icon folder and the name of the image shown ("" for none).
  const std::filesystem::path& icon_folder() const { return folder_; }
  const std::string& icon_name() const { return icon_name_; }

 private:
  AppIndicatorIcon(std::filesystem::path folder, MenuClick on_click);
  Expected<std::string, common::Error> write_image(const TrayImage& image);
  void fill(GtkWidget* menu, const std::vector<MenuItem>& items, std::map<std::string, GtkWidget*>& widgets);
  static void on_activate(GtkMenuItem* item, gpointer self);

  std::filesystem::path folder_;
  MenuClick on_click_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> widgets_;
  std::string icon_name_;
};

/// Makes AppIndicatorIcons that report clicks to `on_click`.
class AppIndicatorBackend final : public TrayBackend {
 public:
  explicit AppIndicatorBackend(MenuClick on_click, std::string indicator_id = "quorvel")
      : on_click_(std::move(on_click)), indicator_id_(std::move(indicator_id)) {}
  Expected<std::unique_ptr<TrayIcon>, common::Error> create_icon(const TrayMenu& menu, const std::string& tooltip,
                                                                 const std::optional<TrayImage>& image) override;

 private:
  MenuClick on_click_;
  std::string indicator_id_;
};

}  // namespace quorvel::desktop
