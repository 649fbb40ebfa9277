#include "agent/relay_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509v3.h>

#include "common/error.hpp"
#include "platform/tls_roots.hpp"

namespace quorvel::agent::detail {

/// A completion handler that tells Asio it continues the current work: when a read or write
/// completes at once (the data was there, the socket had room), its completion is queued on the
/// thread that started it instead of waking another worker. A session's reads and writes then stay
/// on one thread while frames keep coming, rather than bouncing between the runtime's workers.
template <class Handler>
struct ContinuingHandler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }
};

}  // namespace quorvel::agent::detail

// The wrapped handler's executor, allocator and cancellation slot stay those of the handler.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, quorvel::agent::detail::ContinuingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const quorvel::agent::detail::ContinuingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static typename Associator<Handler, DefaultCandidate>::type get(
      const quorvel::agent::detail::ContinuingHandler<Handler>& h, const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace quorvel::agent {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// How long a close frame may take to go out before the connection is closed anyway.
constexpr auto kCloseGrace = std::chrono::seconds(1);

/// Awaits a read or write that `start` begins with the handler it is given, as one continuing
/// the current work (see ContinuingHandler), giving its error code and byte count.
template <class Start>
auto continuing(Start start) {
  return asio::async_initiate<decltype(kNoThrow), void(boost::system::error_code, std::size_t)>(
      [start = std::move(start)](auto handler) mutable {
        start(detail::ContinuingHandler<decltype(handler)>{std::move(handler)});
      },
      kNoThrow);
}

/// The text of a WebSocket, TLS or network error, in the program's I/O error form where the
/// error is an operating-system one.
std::string layer_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return common::IoError::from_errno(ec.value()).text();
  }
  return ec.message();
}

/// A failure while connecting: the limit passing is Timeout, whatever error it surfaced as.
LinkError connect_failure(const boost::system::error_code& ec, Clock::time_point deadline) {
  if (ec == beast::error::timeout || Clock::now() >= deadline) return LinkError::timeout();
  return LinkError::websocket(layer_text(ec));
}

/// Each message is a small request or answer that someone waits for: send it at once rather than
/// holding it back to coalesce with the next one (Nagle's algorithm).
void send_without_delay(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

/// The Host header: the host (IPv6 in brackets) and the port when it is not the scheme's default.
std::string host_header(const WebSocketAddress& address) {
  std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  const std::uint16_t default_port = address.tls ? 443 : 80;
  if (address.port != default_port) host += ":" + std::to_string(address.port);
  return host;
}

template <class Stream>
class BeastRelaySocket final : public RelaySocket {
 public:
  template <class... Args>
  BeastRelaySocket(std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    touch();
  }

  websocket::stream<Stream>& ws() { return ws_; }

  asio::any_io_executor executor() const override { return const_cast<websocket::stream<Stream>&>(ws_).get_executor(); }

  void touch() { last_traffic_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  asio::awaitable<Expected<IncomingFrame, LinkError>> read() override {
    beast::flat_buffer buffer;
    auto [ec, size] =
        co_await continuing([this, &buffer](auto handler) { ws_.async_read(buffer, std::move(handler)); });
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return unexpected(LinkError::closed());
    if (ec) co_return unexpected(LinkError::websocket(layer_text(ec)));
    touch();
    co_return IncomingFrame{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<Expected<void, LinkError>> write_text(std::string text) override {
    ws_.text(true);
    auto [ec, size] =
        co_await continuing([this, &text](auto handler) { ws_.async_write(asio::buffer(text), std::move(handler)); });
    if (ec) co_return unexpected(LinkError::websocket(layer_text(ec)));
    touch();
    co_return Expected<void, LinkError>{};
  }

  asio::awaitable<void> send_close() override {
    // async_close also waits for the relay's answering close frame; give it a moment, no more.
    auto done = std::make_shared<asio::steady_timer>(ws_.get_executor(), Clock::time_point::max());
    ws_.async_close(websocket::close_reason{}, [done](boost::system::error_code) { done->cancel(); });
    done->expires_after(kCloseGrace);
    co_await done->async_wait(kNoThrow);
  }

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  Clock::time_point last_traffic() const override {
    return Clock::time_point(Clock::duration(last_traffic_.load(std::memory_order_relaxed)));
  }

 private:
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
  websocket::stream<Stream> ws_;
  std::atomic<Clock::rep> last_traffic_{};
};

template <class Socket>
asio::awaitable<Expected<void, LinkError>> upgrade(Socket& socket, const WebSocketAddress& address,
                                                   Clock::time_point deadline) {
  auto& ws = socket.ws();
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    // Only the standard upgrade headers: no user agent.
    request.erase(beast::http::field::user_agent);
  }));
  ws.auto_fragment(false);
  ws.control_callback([&socket](websocket::frame_type, beast::string_view) { socket.touch(); });
  beast::get_lowest_layer(ws).expires_at(deadline);
  auto [ec] = co_await ws.async_handshake(host_header(address), address.target, kNoThrow);
  if (ec) co_return unexpected(connect_failure(ec, deadline));
  beast::get_lowest_layer(ws).expires_never();
  socket.touch();
  co_return Expected<void, LinkError>{};
}

Expected<std::shared_ptr<asio::ssl::context>, LinkError> make_tls_context(const WebSocketAddress& address,
                                                                          const TlsTrust& trust) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  context->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  if (trust.builtin_roots) {
    std::string_view roots = platform::builtin_tls_roots_pem();
    context->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
    if (ec) return unexpected(LinkError::websocket(layer_text(ec)));
  }
  for (const auto& pem : trust.extra_roots_pem) {
    context->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) return unexpected(LinkError::websocket(layer_text(ec)));
  }
  // The certificate must name the host: a DNS name, or an IP address in its addresses.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context->native_handle());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool ip = is_ip_literal(address.host);
  const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), address.host.size());
  if (set != 1) return unexpected(LinkError::websocket("invalid relay host name for TLS"));
  return context;
}

}  // namespace

asio::awaitable<Expected<std::shared_ptr<RelaySocket>, LinkError>> RelaySocket::connect(
    asio::any_io_executor strand, WebSocketAddress address, TlsTrust trust, std::chrono::steady_clock::duration limit) {
  using Result = Expected<std::shared_ptr<RelaySocket>, LinkError>;
  const auto deadline = Clock::now() + limit;

  // Name resolution, bounded by the same deadline.
  auto resolver = std::make_shared<tcp::resolver>(strand);
  asio::steady_timer guard(strand, deadline);
  guard.async_wait([resolver](boost::system::error_code ec) {
    if (!ec) resolver->cancel();
  });
  auto [resolve_ec, endpoints] = co_await resolver->async_resolve(address.host, std::to_string(address.port), kNoThrow);
  guard.cancel();
  if (Clock::now() >= deadline) co_return Result(unexpected(LinkError::timeout()));
  if (resolve_ec) co_return Result(unexpected(LinkError::websocket(layer_text(resolve_ec))));

  if (!address.tls) {
    auto socket = std::make_shared<BeastRelaySocket<beast::tcp_stream>>(nullptr, strand);
    auto& tcp_layer = beast::get_lowest_layer(socket->ws());
    tcp_layer.expires_at(deadline);
    auto [ec, endpoint] = co_await tcp_layer.async_connect(endpoints, kNoThrow);
    if (ec) co_return Result(unexpected(connect_failure(ec, deadline)));
    send_without_delay(tcp_layer);
    auto upgraded = co_await upgrade(*socket, address, deadline);
    if (!upgraded) co_return Result(unexpected(upgraded.error()));
    co_return Result(std::shared_ptr<RelaySocket>(socket));
  }

  auto tls = make_tls_context(address, trust);
  if (!tls) co_return Result(unexpected(tls.error()));
  auto socket = std::make_shared<BeastRelaySocket<beast::ssl_stream<beast::tcp_stream>>>(*tls, strand, **tls);
  auto& tcp_layer = beast::get_lowest_layer(socket->ws());
  tcp_layer.expires_at(deadline);
  auto [ec, endpoint] = co_await tcp_layer.async_connect(endpoints, kNoThrow);
  if (ec) co_return Result(unexpected(connect_failure(ec, deadline)));
  send_without_delay(tcp_layer);
  auto& tls_layer = socket->ws().next_layer();
  if (!is_ip_literal(address.host)) SSL_set_tlsext_host_name(tls_layer.native_handle(), address.host.c_str());
  auto [handshake_ec] = co_await tls_layer.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (handshake_ec) co_return Result(unexpected(connect_failure(handshake_ec, deadline)));
  auto upgraded = co_await upgrade(*socket, address, deadline);
  if (!upgraded) co_return Result(unexpected(upgraded.error()));
  co_return Result(std::shared_ptr<RelaySocket>(socket));
}

}  // namespace quorvel::agent
