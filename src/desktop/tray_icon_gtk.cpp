/*
 * Shows the tray icon through an Ayatana AppIndicator with a GTK menu.
 * AppIndicatorBackend::create_icon hands its indicator id and click callback to
 * AppIndicatorIcon::create, which makes a private folder, writes the tray images there as PNG
 * files named by a hash of their pixels, then makes the indicator pointed at that folder and
 * attaches the menu. Later image changes only switch the indicator to another file name in the
 * same folder. Menu items carry their id as object data, and clicks on leaf items reach
 * on_activate, which passes that id to the callback. The destructor hides the indicator, destroys
 * the menu and deletes the folder.
 */
#include "desktop/tray_icon_gtk.hpp"

#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "common/utf.hpp"
#include "desktop/gui_thread.hpp"

namespace quorvel::desktop {

namespace {

namespace fs = std::filesystem;
using common::Error;

// Key under which each menu widget keeps its own copy of its item id; on_activate reads it back.
constexpr const char* kIdKey = "quorvel-item-id";

// A private folder for the icon files: 0700, made fresh for this icon.
Expected<fs::path, Error> make_icon_folder() {
  fs::path base;
  // The runtime folder is used only when the variable holds an absolute path naming an existing
  // directory; otherwise GLib's temporary folder is used.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    std::error_code error;
    if (fs::is_directory(runtime, error)) base = runtime;
  }
  if (base.empty()) base = g_get_tmp_dir();
  std::string pattern = (base / "quorvel-icons-XXXXXX").native();
  // mkdtemp replaces the six X characters in place and creates the folder with mode 0700, so the
  // pattern string becomes the folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return unexpected(Error(fmt::format("cannot create the icon folder in {}: {}", common::utf8_lossy(base.native()),
                                        common::IoError::last().text())));
  }
  return fs::path(pattern);
}

// FNV-1a over the pixels: equal images share one file, a changed image gets a new name (hosts
// cache icons by name).
std::uint64_t image_hash(const TrayImage& image) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (auto byte : image.rgba) hash = (hash ^ byte) * 0x100000001b3ull;
  // Shift binds tighter than XOR, so the width lands in the upper 32 bits and the height in the
  // lower bits on top of the pixel hash.
  return hash ^ static_cast<std::uint64_t>(image.width) << 32 ^ static_cast<std::uint64_t>(image.height);
}

Expected<void, Error> write_all(const fs::path& path, const char* data, std::size_t size) {
  // O_NOFOLLOW makes the open fail if the final path component is a symbolic link; an existing
  // file is truncated and rewritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(Error(fmt::format("cannot write the icon file: {}", common::IoError::last().text())));
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    // An interrupted write is retried; a zero-byte write counts as a failure so the loop cannot
    // spin forever.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const auto error = common::IoError::last();
      ::close(fd);
      return unexpected(Error(fmt::format("cannot write the icon file: {}", error.text())));
    }
    // Partial writes are allowed: the pointer and the remaining count advance by what was written
    // until nothing is left.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  ::close(fd);
  return {};
}

}  // namespace

AppIndicatorIcon::AppIndicatorIcon(fs::path folder, MenuClick on_click)
    : folder_(std::move(folder)), on_click_(std::move(on_click)) {}

AppIndicatorIcon::~AppIndicatorIcon() {
  if (indicator_ != nullptr) {
    // Passive status takes the icon out of the notification area before the last reference is
    // dropped.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    // The menu holds the reference taken by g_object_ref_sink in set_menu, so destroying it is
    // followed by dropping that reference.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  std::error_code ignored;
  // Removes the icon files with the folder; errors are ignored because a destructor has no way to
  // report them.
  fs::remove_all(folder_, ignored);
}

Expected<std::unique_ptr<AppIndicatorIcon>, Error> AppIndicatorIcon::create(std::string indicator_id,
                                                                            const TrayMenu& menu,
                                                                            const std::string& tooltip,
                                                                            const std::optional<TrayImage>& image,
                                                                            MenuClick on_click) {
  if (!gui_available()) return unexpected(Error("no display"));
  auto folder = make_icon_folder();
  if (!folder) return unexpected(folder.error());
  // The constructor is private, so new is used directly instead of make_unique.
  std::unique_ptr<AppIndicatorIcon> icon(new AppIndicatorIcon(std::move(*folder), std::move(on_click)));
  // The icon theme that resolves the indicator's icon names (GTK's own, for the XEmbed fallback)
  // scans the folder when the icon is first shown and does not see a file added to it later: a
  // state's image written only when the state comes would show as the missing-image icon. So
  // every image the tray draws, the colour and the grey icon, is written before the indicator is
  // made; a state change then names a file that was there from the start.
  for (const bool active : {false, true}) {
    if (const auto drawn = render_tray_icon(active)) {
      if (auto written = icon->write_image(*drawn); !written) return unexpected(written.error());
    }
  }
  // With no image the name stays empty, and the indicator is created without an icon name.
  std::string name;
  if (image) {
    auto written = icon->write_image(*image);
    if (!written) return unexpected(written.error());
    name = std::move(*written);
  }
  icon->indicator_ = app_indicator_new_with_path(indicator_id.c_str(), name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon->folder_.c_str());
  if (icon->indicator_ == nullptr) return unexpected(Error("the indicator cannot be created"));
  icon->icon_name_ = name;
  app_indicator_set_title(icon->indicator_, common::utf8_lossy(tooltip).c_str());
  // The status becomes active only after the menu is attached, so the icon appears with its menu.
  if (auto attached = icon->set_menu(menu); !attached) return unexpected(attached.error());
  app_indicator_set_status(icon->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return icon;
}

Expected<std::string, Error> AppIndicatorIcon::write_image(const TrayImage& image) {
  // The name is the hash as 16 hex digits, for example quorvel-00000000000000ff, and the file is
  // that name plus .png.
  const std::string name = fmt::format("quorvel-{:016x}", image_hash(image));
  const fs::path path = folder_ / (name + ".png");
  std::error_code exists_error;
  // A file already there is taken as the same image and reused without checking its contents or
  // the image size.
  if (fs::exists(path, exists_error)) return name;
  // RGBA needs four bytes per pixel: a 22 by 22 image must bring exactly 1936 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return unexpected(Error("the icon image has the wrong size"));
  }
  // The pixbuf borrows the pixel data without a destroy callback and is released before the
  // function returns, while the image still owns the bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!encoded) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return unexpected(Error(fmt::format("cannot encode the icon image: {}", message)));
  }
  auto written = write_all(path, png, size);
  // The encoded buffer belongs to GLib and is freed with g_free whether or not the write
  // succeeded.
  g_free(png);
  if (!written) return unexpected(written.error());
  return name;
}

void AppIndicatorIcon::set_image(const std::optional<TrayImage>& image) {
  std::string name;
  if (image) {
    auto written = write_image(*image);
    if (!written) return;  // the icon keeps what it shows
    name = std::move(*written);
  }
  // An unchanged name skips the indicator call; an empty name, from no image, switches the icon to
  // no name.
  if (name == icon_name_) return;
  icon_name_ = name;
  app_indicator_set_icon_full(indicator_, name.c_str(), "Quorvel");
}

void AppIndicatorIcon::set_tooltip(const std::string& text) {
  app_indicator_set_title(indicator_, common::utf8_lossy(text).c_str());
}

void AppIndicatorIcon::on_activate(GtkMenuItem* item, gpointer self) {
  // self is the icon passed when the signal was connected in fill, and the id is the copy stored
  // on the widget.
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  auto* icon = static_cast<AppIndicatorIcon*>(self);
  if (id != nullptr && icon->on_click_) icon->on_click_(id);
}

void AppIndicatorIcon::fill(GtkWidget* menu, const std::vector<MenuItem>& items,
                            std::map<std::string, GtkWidget*>& widgets) {
  for (const auto& entry : items) {
    GtkWidget* widget = nullptr;
    const std::string label = common::utf8_lossy(entry.text);
    switch (entry.kind) {
      case MenuItem::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::Plain: widget = gtk_menu_item_new_with_label(label.c_str()); break;
      case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(label.c_str());
        // Setting the state emits "activate": it is set before the handler is connected, so
        // building a menu reports no click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        break;
      case MenuItem::Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(label.c_str());
        GtkWidget* submenu = gtk_menu_new();
        // Submenus fill the same widgets map, so ids form one flat namespace across all levels; a
        // repeated id keeps only the last widget.
        fill(submenu, entry.children, widgets);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
      }
    }
    // Every kind, separators included, gets its enabled state.
    gtk_widget_set_sensitive(widget, entry.enabled);
    if (!entry.id.empty()) {
      widgets[entry.id] = widget;
      // The id is duplicated onto the widget and freed by g_free when the widget is destroyed.
      g_object_set_data_full(G_OBJECT(widget), kIdKey, g_strdup(entry.id.c_str()), g_free);
      // A submenu's own item "activates" when it opens: only leaves report clicks.
      if (entry.kind == MenuItem::Kind::Plain || entry.kind == MenuItem::Kind::Check) {
        g_signal_connect(widget, "activate", G_CALLBACK(&AppIndicatorIcon::on_activate), this);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
}

Expected<void, Error> AppIndicatorIcon::set_menu(const TrayMenu& menu) {
  GtkWidget* built = gtk_menu_new();
  // Sinking the floating reference makes this object own the menu until it is destroyed in a later
  // set_menu or the destructor.
  g_object_ref_sink(built);
  std::map<std::string, GtkWidget*> widgets;
  fill(built, menu.menu, widgets);
  gtk_widget_show_all(built);
  // The new menu is attached before the old one is destroyed, so the indicator never points at a
  // destroyed menu.
  app_indicator_set_menu(indicator_, GTK_MENU(built));
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = built;
  // The id lookup is replaced together with the menu, so set_item_text and checked only see
  // widgets of the attached menu.
  widgets_ = std::move(widgets);
  return {};
}

void AppIndicatorIcon::set_item_text(const std::string& id, const std::string& text) {
  if (GtkWidget* widget = item_widget(id))
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), common::utf8_lossy(text).c_str());
}

std::optional<bool> AppIndicatorIcon::checked(const std::string& id) const {
  GtkWidget* widget = item_widget(id);
  // Unknown ids and items that are not check items both give no value.
  if (widget == nullptr || !GTK_IS_CHECK_MENU_ITEM(widget)) return std::nullopt;
  return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
}

GtkWidget* AppIndicatorIcon::item_widget(const std::string& id) const {
  const auto found = widgets_.find(id);
  return found == widgets_.end() ? nullptr : found->second;
}

Expected<std::unique_ptr<TrayIcon>, Error> AppIndicatorBackend::create_icon(const TrayMenu& menu,
                                                                            const std::string& tooltip,
                                                                            const std::optional<TrayImage>& image) {
  // Every icon made by this backend gets the backend's own indicator id and click callback.
  auto icon = AppIndicatorIcon::create(indicator_id_, menu, tooltip, image, on_click_);
  if (!icon) return unexpected(icon.error());
  return std::unique_ptr<TrayIcon>(std::move(*icon));
}

}  // namespace quorvel::desktop
