#pragma once
// The status watcher: one per link start. It turns the link's latest status into what the tray
// shows, and a rejected device into a DeviceRemoved command for the controller.
#include <boost/asio/awaitable.hpp>

#include "agent/link_status.hpp"
#include "desktop/controller_command.hpp"
#include "desktop/ui_event.hpp"

namespace quorvel::desktop {

namespace asio = boost::asio;

/// Posts Connecting, Online (the account alone), Offline or UpdateRequired for every status it
/// sees (only the newest of statuses that replace each other quickly). On Rejected it sends
/// DeviceRemoved once and ends without posting. Ends when the link task has gone.
asio::awaitable<void> watch_link_status(UiProxyPtr proxy, CommandQueuePtr commands, agent::LinkStatusReceiver status);

}  // namespace quorvel::desktop
