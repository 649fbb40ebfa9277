#pragma once
// One WebSocket connection to the relay, plain (loopback only) or over TLS. Beast stays inside the
// .cpp. The socket's operations must all run on its strand (executor()); one read and one write
// may be outstanding at once, and a read or write is never cancelled: the session ends the
// connection with abort(), which completes whatever is pending.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/link_error.hpp"
#include "common/expected.hpp"

namespace quorvel::agent {

namespace asio = boost::asio;

/// Where the link's WebSocket lives.
struct WebSocketAddress {
  bool tls = true;
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  std::uint16_t port = 443;
  std::string target;  // path and query, e.g. "/link?k=1"
};

/// Which certificate authorities a TLS connection trusts.
struct TlsTrust {
  /// The built-in public roots.
  bool builtin_roots = true;
  /// Further roots (PEM), for tests.
  std::vector<std::string> extra_roots_pem;
};

/// One frame read from the relay.
struct IncomingFrame {
  bool text = false;
  std::string data;
};

class RelaySocket {
 public:
  /// Connects within the limit: name resolution, TCP, TLS and the WebSocket upgrade together.
  /// The limit passing gives Timeout; any failure gives WebSocket with the layer's text. The
  /// upgrade request carries only the standard headers. `strand` is the strand (or one-thread
  /// executor) that the socket and every operation on it will run on.
  static asio::awaitable<Expected<std::shared_ptr<RelaySocket>, LinkError>> connect(
      asio::any_io_executor strand, WebSocketAddress address, TlsTrust trust,
      std::chrono::steady_clock::duration limit);

  virtual ~RelaySocket() = default;

  /// The strand every operation of this socket runs on.
  virtual asio::any_io_executor executor() const = 0;
  /// The next data frame: Closed when the relay closed the stream, WebSocket on a read error.
  virtual asio::awaitable<Expected<IncomingFrame, LinkError>> read() = 0;
  /// Writes one text frame (never fragmented), completing once it is flushed.
  virtual asio::awaitable<Expected<void, LinkError>> write_text(std::string text) = 0;
  /// Sends a close frame without code or reason; errors are ignored. Does not wait for the relay.
  virtual asio::awaitable<void> send_close() = 0;
  /// Closes the connection at once; pending reads and writes complete with errors.
  virtual void abort() = 0;
  /// When anything was last received or sent (data, pings and pongs alike).
  virtual std::chrono::steady_clock::time_point last_traffic() const = 0;
};

}  // namespace quorvel::agent
