#pragma once
// What the tray is told. The controller, its tasks and the sign-in post UiEvent values from any
// thread through a UiProxy; the tray handles them one at a time on the GUI thread. Nothing here
// includes GTK, so the controller and its tests build and run without a display.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::desktop {

/// The connection state as the tray shows it.
struct LinkState {
  enum class Kind : std::uint8_t { NotSignedIn, WaitingForSignIn, Connecting, Online, Offline, UpdateRequired };

  Kind kind = Kind::NotSignedIn;
  /// The user code while WaitingForSignIn, the account label while Online, empty otherwise.
  std::string text;

  static LinkState not_signed_in() { return {Kind::NotSignedIn, {}}; }
  static LinkState waiting_for_sign_in(std::string user_code) { return {Kind::WaitingForSignIn, std::move(user_code)}; }
  static LinkState connecting() { return {Kind::Connecting, {}}; }
  static LinkState online(std::string label) { return {Kind::Online, std::move(label)}; }
  static LinkState offline() { return {Kind::Offline, {}}; }
  static LinkState update_required() { return {Kind::UpdateRequired, {}}; }

  bool operator==(const LinkState&) const = default;
};

/// One event for the tray.
struct UiEvent {
  /// A menu item was clicked; `id` is the item's id.
  struct Menu {
    std::string id;
    bool operator==(const Menu&) const = default;
  };
  /// The connection state changed.
  struct Status {
    LinkState state;
    bool operator==(const Status&) const = default;
  };
  /// Re-read the settings file and rebuild the menu.
  struct Reload {
    bool operator==(const Reload&) const = default;
  };
  /// Remove the tray icon and end the event loop.
  struct Exit {
    bool operator==(const Exit&) const = default;
  };

  std::variant<Menu, Status, Reload, Exit> value;

  bool operator==(const UiEvent&) const = default;
};

/// Posts events to the tray's event loop. Safe from any thread; shared by everyone who posts.
class UiProxy {
 public:
  virtual ~UiProxy() = default;
  /// Queues `event` for the event loop; false (and the event dropped) once the loop has ended.
  virtual bool post(UiEvent event) = 0;
};

using UiProxyPtr = std::shared_ptr<UiProxy>;

}  // namespace quorvel::desktop
