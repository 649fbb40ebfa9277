#include "desktop/sign_in.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "desktop/controller.hpp"

namespace quorvel::desktop {

namespace log = common::log;

namespace {

// Runs the sign-in and holds the sender of `ended` until its frame goes.
asio::awaitable<void> sign_in_frame(asio::awaitable<void> task, [[maybe_unused]] TaskEnd::Sender ended) {
  co_await std::move(task);
}

}  // namespace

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

void start_sign_in(Controller& controller, const asio::any_io_executor& strand) {
  if (controller.sign_in && !controller.sign_in->finished()) return;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto view = std::make_shared<TraySignInView>(controller.proxy, cancelled);
  auto pairing = controller.pair(std::move(view));
  auto task = sign_in_task(std::move(pairing), controller.proxy, controller.commands, controller.notify, cancelled);
  auto [ended_sender, ended_receiver] = TaskEnd::channel(false);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, sign_in_frame(std::move(task), std::move(ended_sender)),
                 // The completion handler keeps the signal alive for as long as the task can
                 // still touch its slot.
                 asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  controller.sign_in.emplace(SignInHandle{std::move(cancel), std::move(cancelled), std::move(ended_receiver)});
}

}  // namespace quorvel::desktop
