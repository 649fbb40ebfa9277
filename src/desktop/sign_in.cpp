#include "desktop/sign_in.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "desktop/controller.hpp"

namespace quorvel::desktop {

namespace log = common::log;

void TraySignInView::show_user_code(const std::string& user_code) {
  if (cancelled_->load()) return;
  proxy_->post(UiEvent{UiEvent::Status{LinkState::waiting_for_sign_in(user_code)}});
}

asio::awaitable<void> sign_in_task(asio::awaitable<Expected<void, common::Error>> pairing, UiProxyPtr proxy,
                                   CommandQueuePtr commands, NotifyPtr notify,
                                   std::shared_ptr<const std::atomic<bool>> cancelled) {
  auto result = co_await std::move(pairing);
  // Quit cancels the task at its next wait; should the pairing have finished just then, the
  // flag still keeps the task from posting to a tray that is going away.
  if (cancelled->load()) co_return;
  if (result) {
    proxy->post(UiEvent{UiEvent::Reload{}});
    send_command(*commands, ControllerCommand::SettingsChanged);
    co_return;
  }
  log::warn(kControllerLogTarget, fmt::format("pairing failed: {:#}", result.error()));
  proxy->post(UiEvent{UiEvent::Status{LinkState::not_signed_in()}});
  (*notify)(fmt::format(fmt::runtime(kSignInFailedNotice), result.error()));
}

}  // namespace quorvel::desktop
