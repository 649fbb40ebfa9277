#pragma once
// The sign-in task: runs the device pairing, shows its code in the tray, and on success makes
// the tray reload the settings and the controller start the link with the new device.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/pairing.hpp"
#include "common/error.hpp"
#include "common/expected.hpp"
#include "desktop/controller_command.hpp"
#include "desktop/ui_event.hpp"

namespace quorvel::desktop {

namespace asio = boost::asio;

struct Controller;

/// Shows a notice without blocking (show_notice in the program).
using Notify = std::function<void(std::string)>;
using NotifyPtr = std::shared_ptr<const Notify>;

/// The notice of a failed sign-in; the placeholder is the outermost text of the error.
inline constexpr std::string_view kSignInFailedNotice = "Quorvel could not sign in: {}";

/// Shows the pairing code as UiEvent::Status(WaitingForSignIn) in the tray, unless the sign-in
/// was cancelled.
class TraySignInView final : public agent::SignInView {
 public:
  TraySignInView(UiProxyPtr proxy, std::shared_ptr<const std::atomic<bool>> cancelled)
      : proxy_(std::move(proxy)), cancelled_(std::move(cancelled)) {}
  void show_user_code(const std::string& user_code) override;

 private:
  UiProxyPtr proxy_;
  std::shared_ptr<const std::atomic<bool>> cancelled_;
};

/// Awaits the pairing (started with a TraySignInView); success: Reload, then SettingsChanged into
/// the queue; failure: a warning "pairing failed: {:#}", Status(NotSignedIn) and the notice. A
/// cancelled task posts and sends nothing.
asio::awaitable<void> sign_in_task(asio::awaitable<Expected<void, common::Error>> pairing, UiProxyPtr proxy,
                                   CommandQueuePtr commands, NotifyPtr notify,
                                   std::shared_ptr<const std::atomic<bool>> cancelled);

/// Starts sign_in_task on the controller's strand (where Quit can cancel it) unless a sign-in is
/// still running; the handle goes into the controller's `sign_in`.
void start_sign_in(Controller& controller, const asio::any_io_executor& strand);

}  // namespace quorvel::desktop
