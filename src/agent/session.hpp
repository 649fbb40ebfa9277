#pragma once
// One relay session: one WebSocket connection from the connection attempt to its end. It
// connects, proves the device's identity with a signed hello, then serves the relay (tool calls,
// cancels, approval decisions, pings) until the connection fails, the relay rejects the device
// or the link is asked to stop.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "agent/link_config.hpp"
#include "agent/link_error.hpp"
#include "agent/link_status.hpp"
#include "agent/protocol.hpp"
#include "agent/relay_socket.hpp"
#include "common/expected.hpp"
#include "common/url.hpp"

namespace quorvel::agent {

/// The link was asked to stop (its shutdown flag changed).
struct EndedByShutdown {
  friend bool operator==(const EndedByShutdown&, const EndedByShutdown&) = default;
};
/// The relay sent rejected.
struct RejectedByRelay {
  RejectReason reason = RejectReason::ProtocolError;
  friend bool operator==(const RejectedByRelay&, const RejectedByRelay&) = default;
};
/// How a session ended: stopped, rejected, or failed with a LinkError.
using SessionResult = std::variant<EndedByShutdown, RejectedByRelay, LinkError>;

/// Where the link's WebSocket is: the relay address with the scheme http made ws and any other
/// made wss (as the URL standard's scheme setter allows), the path replaced by /link and the
/// query kept. A scheme the setter keeps, a missing host, or a plain ws address whose host is not
/// loopback (anyone on the path could send tool calls) is a WebSocket error.
Expected<WebSocketAddress, LinkError> websocket_address(const common::Url& relay);

/// The text the hello's signature covers: "quorvel-link-v1\n{device_id}\n{nonce}".
std::string hello_signed_text(std::string_view device_id, std::string_view nonce);

/// Runs one session to its end. Publishes Online on `status` after the relay's welcome (never
/// once the shutdown flag has changed) and nothing else. The shutdown flag is watched from the
/// start: a change ends the session at once, with one close frame when connected and with
/// every running call cancelled. `status` must outlive the returned operation.
asio::awaitable<SessionResult> run_session(std::shared_ptr<const LinkConfig> config, LinkStatusSender& status,
                                           ShutdownReceiver shutdown);

}  // namespace quorvel::agent
