/*
 * Fakes that record every call for the tests to check. FakeTrayBackend::create_icon makes a
 * FakeTray, hands it the menu, tooltip and image, and keeps a non-owning pointer in last while the
 * caller owns the icon; the icon's destructor sets the backend's removed flag. FakeTray keeps
 * check marks in checks, reset from each menu it is given and flipped by click, so a test can
 * change the widget before the handler sees the event. Failures are turned on through fail_menu,
 * failure and the fail flags.
 */
#pragma once
// Stand-ins for the tray's desktop: an icon that records what it shows and flips check marks
// when clicked, a backend that makes it (or fails), a clipboard, an opener and a folder picker.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tray_icon.hpp"

namespace quorvel::test {

class FakeTray final : public desktop::TrayIcon {
 public:
  // removed may be null, in which case destruction records nothing.
  explicit FakeTray(bool* removed) : removed_(removed) {}
  ~FakeTray() override {
    if (removed_ != nullptr) *removed_ = true;
  }

  void set_image(const std::optional<desktop::TrayImage>& shown) override { image = shown; }
  void set_tooltip(const std::string& text) override { tooltip = text; }
  // On failure the previous menu, texts, checks and menus_set are all left as they were.
  Expected<void, common::Error> set_menu(const desktop::TrayMenu& built) override {
    if (fail_menu) return unexpected(common::Error("the menu toolkit failed"));
    menu = built;
    ++menus_set;
    // Texts and check marks belong to the menu being replaced, so they start again from the new
    // one.
    texts.clear();
    checks.clear();
    remember(built.menu);
    return {};
  }
  void set_item_text(const std::string& id, const std::string& text) override { texts[id] = text; }
  // Returns nullopt for any id that is not a check item of the current menu.
  std::optional<bool> checked(const std::string& id) const override {
    const auto found = checks.find(id);
    if (found == checks.end()) return std::nullopt;
    return found->second;
  }

  /// What a user's click does to the widget: a check item flips.
  void click(const std::string& id) {
    if (auto found = checks.find(id); found != checks.end()) found->second = !found->second;
  }
  /// The text an item shows now.
  std::string text(const std::string& id) const {
    // A text set through set_item_text wins over the menu's own; an unknown id gives an empty
    // string.
    if (auto found = texts.find(id); found != texts.end()) return found->second;
    const auto* item = find(menu.menu, id);
    return item != nullptr ? item->text : std::string();
  }
  /// Whether an item of the attached menu is enabled.
  bool enabled(const std::string& id) const {
    const auto* item = find(menu.menu, id);
    return item != nullptr && item->enabled;
  }

  std::optional<desktop::TrayImage> image;
  std::string tooltip;
  desktop::TrayMenu menu;
  int menus_set = 0;
  bool fail_menu = false;
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> checks;

 private:
  // Walks submenus depth-first, recording each check item's starting mark; a repeated id keeps the
  // later one.
  void remember(const std::vector<desktop::MenuItem>& items) {
    for (const auto& item : items) {
      if (item.kind == desktop::MenuItem::Kind::Check) checks[item.id] = item.checked;
      remember(item.children);
    }
  }
  // Depth-first, returning the first match; the pointer refers into menu and is valid only until
  // set_menu replaces it.
  static const desktop::MenuItem* find(const std::vector<desktop::MenuItem>& items, const std::string& id) {
    for (const auto& item : items) {
      if (item.id == id) return &item;
      if (const auto* found = find(item.children, id)) return found;
    }
    return nullptr;
  }
  bool* removed_;
};

class FakeTrayBackend final : public desktop::TrayBackend {
 public:
  Expected<std::unique_ptr<desktop::TrayIcon>, common::Error> create_icon(
      const desktop::TrayMenu& menu, const std::string& tooltip,
      const std::optional<desktop::TrayImage>& image) override {
    ++created;
    if (failure) return unexpected(common::Error(*failure));
    auto tray = std::make_unique<FakeTray>(&removed);
    (void)tray->set_menu(menu);
    tray->set_tooltip(tooltip);
    tray->set_image(image);
    // Non-owning, and valid only while the icon created last is alive.
    last = tray.get();
    return std::unique_ptr<desktop::TrayIcon>(std::move(tray));
  }

  std::optional<std::string> failure;
  int created = 0;
  bool removed = false;
  FakeTray* last = nullptr;
};

class FakeClipboard final : public desktop::Clipboard {
 public:
  Expected<void, common::Error> set_text(const std::string& text) override {
    // A failing clipboard records nothing, so texts lists only successful copies.
    if (fail) return unexpected(common::Error("no clipboard"));
    texts.push_back(text);
    return {};
  }
  bool fail = false;
  std::vector<std::string> texts;
};

class FakeOpener final : public desktop::Opener {
 public:
  Expected<void, common::Error> open_address(const std::string& address) override {
    // The request is recorded before any failure, so tests see attempts even when fail is set;
    // folders are recorded as "folder " plus the path.
    opened.push_back(address);
    if (fail) return unexpected(common::Error("no browser"));
    return {};
  }
  Expected<void, common::Error> open_folder(const std::filesystem::path& folder) override {
    opened.push_back("folder " + folder.native());
    if (fail) return unexpected(common::Error("no file manager"));
    return {};
  }
  bool fail = false;
  std::vector<std::string> opened;
};

class FakeFolderPicker final : public desktop::FolderPicker {
 public:
  std::optional<std::filesystem::path> pick_folder(std::string_view title) override {
    // Every title asked with is recorded; an answer of nullopt stands for a cancelled picker.
    titles.emplace_back(title);
    return answer;
  }
  std::optional<std::filesystem::path> answer;
  std::vector<std::string> titles;
};

}  // namespace quorvel::test
