#include "desktop/status_watcher.hpp"

namespace quorvel::desktop {

using agent::LinkStatus;

asio::awaitable<void> watch_link_status(UiProxyPtr proxy, CommandQueuePtr commands, agent::LinkStatusReceiver status) {
  // The channel starts at Connecting, which this receiver counts as seen: act on it at once.
  for (;;) {
    const LinkStatus current = status.get();
    switch (current.kind) {
      case LinkStatus::Kind::Connecting: proxy->post(UiEvent{UiEvent::Status{LinkState::connecting()}}); break;
      case LinkStatus::Kind::Online:
        // The tray labels the state with the account; the device name is not shown.
        proxy->post(UiEvent{UiEvent::Status{LinkState::online(current.account)}});
        break;
      case LinkStatus::Kind::Offline: proxy->post(UiEvent{UiEvent::Status{LinkState::offline()}}); break;
      case LinkStatus::Kind::Rejected:
        // Final: the controller signs the computer out and tells the user, once.
        send_command(*commands, ControllerCommand::DeviceRemoved);
        co_return;
      case LinkStatus::Kind::UpdateRequired: proxy->post(UiEvent{UiEvent::Status{LinkState::update_required()}}); break;
    }
    // A change that lands between the read above and this wait is seen by the wait (and read
    // again after it), so the newest status is never missed.
    auto waiting = status.changed();
    const bool changed = co_await std::move(waiting);
    if (!changed) co_return;  // the link task has ended
  }
}

}  // namespace quorvel::desktop
