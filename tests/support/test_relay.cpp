/*
 * Runs a relay on a loopback port with its own io_context thread. Each accepted socket is
 * optionally wrapped in TLS and served as HTTP until a WebSocket upgrade arrives. Plain requests
 * are recorded and answered from routes keyed by method and query-less path. Each upgrade takes
 * the next queued ConnectionScript, while a single reader coroutine queues incoming frames. One
 * mutex guards what the test thread shares (scripts, routes, records, requests, the ended count),
 * and a condition variable wakes waiters when a connection ends.
 */
#include "support/test_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <strings.h>
#include <thread>

#include "support/loopback.hpp"
#include "support/test_ca.hpp"

namespace quorvel::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// This completion token returns the error code in a tuple instead of throwing, so every failed
// read, write or accept is handled through its result.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Header names compare case-insensitively and the first match wins; the length check keeps a
    // prefix from matching.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

nlohmann::json Frame::json() const { return nlohmann::json::parse(data); }

asio::awaitable<void> RelayConnection::send_json(const nlohmann::json& message) { co_await send_text(message.dump()); }

asio::awaitable<std::optional<nlohmann::json>> RelayConnection::receive_json(std::chrono::milliseconds limit) {
  for (;;) {
    Frame frame = co_await receive(limit);
    // Binary frames are skipped. Text that is not JSON yields a discarded JSON value rather than
    // an exception, and a close, an end or a timeout gives nullopt.
    if (frame.kind == Frame::Kind::Text) co_return nlohmann::json::parse(frame.data, nullptr, false);
    if (frame.kind != Frame::Kind::Binary) co_return std::nullopt;
  }
}

struct TestRelay::State {
  TestRelayOptions options;
  std::optional<TestCertificateAuthority> authority;
  std::optional<asio::ssl::context> tls;  // declared before io so that streams die first
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ConnectionScript> scripts;
  std::map<std::pair<std::string, std::string>, HttpRoute> routes;
  std::vector<std::shared_ptr<ConnectionRecord>> records;
  std::vector<RecordedRequest> requests;
  // The number of WebSocket connections that have finished run_websocket;
  // wait_for_ended_connections compares against it.
  std::size_t ended = 0;
  std::vector<std::function<void()>> closers;  // drop every live connection at shutdown (io thread only)
};

namespace {

RecordedRequest record_request(const http::request<http::string_body>& request) {
  RecordedRequest recorded;
  recorded.method = std::string(request.method_string());
  recorded.target = std::string(request.target());
  for (const auto& field : request) {
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  recorded.body = request.body();
  return recorded;
}

// Drops the query string, so "/v1/x?a=1" finds the route for "/v1/x".
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

template <class Stream>
class Connection final : public RelayConnection, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(TestRelay::State* state, Stream stream, std::shared_ptr<ConnectionRecord> record)
      : state_(state), ws_(std::move(stream)), signal_(ws_.get_executor()), record_(std::move(record)) {}

  const RecordedRequest& upgrade_request() const override { return record_->upgrade; }

  // The handshake must finish within ten seconds, and after it no idle timeout or pings apply. The
  // stream's own expiry is cleared because these WebSocket timeouts take its place.
  asio::awaitable<bool> accept(const http::request<http::string_body>& request) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    beast::get_lowest_layer(ws_).expires_never();
    auto [ec] = co_await ws_.async_accept(request, kNoThrow);
    co_return !ec;
  }

  // The only reader of the socket: frames go to a queue that receive() waits on.
  asio::awaitable<void> read_frames() {
    // Holding self keeps the connection alive while this detached coroutine runs.
    auto self = this->shared_from_this();
    for (;;) {
      if (reading_stopped_) {
        ended_ = true;
        signal_.cancel();
        co_return;
      }
      beast::flat_buffer buffer;
      auto [ec, size] = co_await ws_.async_read(buffer, kNoThrow);
      Frame frame;
      // A close from the peer is queued as a Close frame with its code and reason. Any other error
      // becomes Ended, which is queued but not recorded.
      if (ec == websocket::error::closed) {
        frame.kind = Frame::Kind::Close;
        frame.code = ws_.reason().code;
        frame.data = std::string(ws_.reason().reason.c_str());
      } else if (ec) {
        frame.kind = Frame::Kind::Ended;
      } else {
        frame.kind = ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary;
        frame.data = beast::buffers_to_string(buffer.data());
      }
      if (frame.kind != Frame::Kind::Ended) {
        std::lock_guard lock(state_->mutex);
        record_->frames.push_back(frame);
      }
      const bool last = frame.kind == Frame::Kind::Close || frame.kind == Frame::Kind::Ended;
      queue_.push_back(std::move(frame));
      // Cancelling the timer wakes a receive() that is waiting on it, and that receive() then
      // rechecks the queue.
      signal_.cancel();
      if (last) {
        ended_ = true;
        co_return;
      }
    }
  }

  asio::awaitable<Frame> receive(std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The shared timer serves as the wake-up signal: both a cancel from read_frames and the
    // deadline end the wait, and the loop tells them apart by rechecking the queue, the end flag
    // and the time. Queued frames are handed out before Ended is reported.
    while (queue_.empty()) {
      if (ended_) co_return Frame{Frame::Kind::Ended, {}, 0};
      if (std::chrono::steady_clock::now() >= deadline) co_return Frame{Frame::Kind::TimedOut, {}, 0};
      signal_.expires_at(deadline);
      co_await signal_.async_wait(kNoThrow);
    }
    Frame frame = std::move(queue_.front());
    queue_.pop_front();
    co_return frame;
  }

  asio::awaitable<void> send_text(std::string text) override { co_await write(std::move(text), true); }
  asio::awaitable<void> send_binary(std::string data) override { co_await write(std::move(data), false); }

  asio::awaitable<void> send_ping() override {
    auto self = this->shared_from_this();
    co_await ws_.async_ping({}, kNoThrow);
  }

  asio::awaitable<void> close(std::uint16_t code) override {
    auto self = this->shared_from_this();
    co_await ws_.async_close(websocket::close_reason(code), kNoThrow);
    // Wait (bounded) for the agent's side to end.
    for (int i = 0; i < 50 && !ended_; ++i) co_await sleep(std::chrono::milliseconds(100));
    drop();
  }

  void stop_reading() override { reading_stopped_ = true; }

  void drop() override {
    beast::error_code ignored;
    // Shutting down and closing the TCP socket beneath any TLS layer ends the connection without a
    // WebSocket close; errors are ignored.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(ws_.get_executor(), duration);
    co_await timer.async_wait(kNoThrow);
  }

  bool ended() const noexcept { return ended_; }

 private:
  asio::awaitable<void> write(std::string data, bool text) {
    auto self = this->shared_from_this();
    ws_.text(text);
    co_await ws_.async_write(asio::buffer(data), kNoThrow);
  }

  TestRelay::State* state_;
  websocket::stream<Stream> ws_;
  asio::steady_timer signal_;
  std::deque<Frame> queue_;
  bool ended_ = false;
  bool reading_stopped_ = false;
  std::shared_ptr<ConnectionRecord> record_;
};

template <class Stream>
asio::awaitable<void> run_websocket(TestRelay::State* state, Stream stream,
                                    const http::request<http::string_body>& request) {
  // The upgrade is recorded and the next script is taken under the mutex, so scripts pair with
  // connections in arrival order.
  auto record = std::make_shared<ConnectionRecord>();
  record->opened = std::chrono::steady_clock::now();
  record->upgrade = record_request(request);
  ConnectionScript script;
  {
    std::lock_guard lock(state->mutex);
    state->records.push_back(record);
    if (!state->scripts.empty()) {
      script = std::move(state->scripts.front());
      state->scripts.pop_front();
    }
  }
  auto connection = std::make_shared<Connection<Stream>>(state, std::move(stream), record);
  // The closer holds only a weak pointer, so at shutdown it neither keeps a finished connection
  // alive nor touches a freed one.
  state->closers.push_back([weak = std::weak_ptr(connection)] {
    if (auto live = weak.lock()) live->drop();
  });
  if (co_await connection->accept(request)) {
    // The reader runs as its own coroutine so that the script can send while frames arrive.
    asio::co_spawn(state->io, connection->read_frames(), asio::detached);
    if (script) {
      try {
        co_await script(*connection);
      } catch (const std::exception&) {
        // A failing script ends its connection; the test sees the failure in what was recorded.
      }
    } else {
      // With no script queued, the connection is closed at once with code 1011.
      co_await connection->close(1011);
    }
  }
  {
    std::lock_guard lock(state->mutex);
    record->ended = std::chrono::steady_clock::now();
  }
  // After the script returns, the socket is dropped whatever the script did. Up to 50 × 20 ms = 1
  // s is then spent waiting for the reader to finish before the connection counts as ended.
  connection->drop();
  for (int i = 0; i < 50 && !connection->ended(); ++i) co_await connection->sleep(std::chrono::milliseconds(20));
  std::lock_guard lock(state->mutex);
  ++state->ended;
  state->changed.notify_all();
}

template <class Stream>
asio::awaitable<void> serve_http(TestRelay::State* state, Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    // Each request gets 30 s to arrive. The buffer outlives the loop body, so bytes already read
    // for a following request are kept.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [ec, size] = co_await http::async_read(stream, buffer, request, kNoThrow);
    if (ec) co_return;
    if (websocket::is_upgrade(request)) {
      co_await run_websocket(state, std::move(stream), request);
      co_return;
    }
    RecordedRequest recorded = record_request(request);
    HttpRoute route;
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(recorded);
      auto it = state->routes.find({recorded.method, path_of(recorded.target)});
      if (it != state->routes.end()) route = it->second;
    }
    // The route is called outside the lock; an unknown method and path gets a 404 with a JSON
    // body.
    RelayHttpReply reply = route ? route(recorded) : RelayHttpReply{404, R"({"error":"not found"})"};
    http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
    response.set(http::field::content_type, reply.content_type);
    response.body() = std::move(reply.body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_ec, written] = co_await http::async_write(stream, response, kNoThrow);
    // The connection stays open for more requests only when the client asked for keep-alive.
    if (write_ec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve(TestRelay::State* state, tcp::socket socket) {
  if (state->tls) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *state->tls);
    // The TLS handshake has 10 s, and a failed handshake just drops the socket.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (ec) co_return;
    co_await serve_http(state, std::move(stream));
  } else {
    co_await serve_http(state, beast::tcp_stream(std::move(socket)));
  }
}

asio::awaitable<void> accept_loop(TestRelay::State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kNoThrow);
    // An accept error, such as the one caused by the destructor closing the acceptor, ends the
    // loop.
    if (ec) co_return;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

TestRelay::TestRelay(TestRelayOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // With TLS on, a fresh authority issues the server certificate for the configured DNS names and
  // IP addresses; clients trust it through root_pem().
  if (state_->options.tls) {
    state_->authority.emplace();
    ServerIdentity identity =
        state_->authority->issue(state_->options.certificate_dns_names, state_->options.certificate_ip_addresses);
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(identity.certificate_pem));
    state_->tls->use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
  }
  listen_on_loopback(state_->acceptor);
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  // All networking runs on this one thread, so Connection state and the closers list are touched
  // only there.
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

TestRelay::~TestRelay() {
  // Closing the acceptor and dropping live connections is posted to the io thread, which owns
  // them.
  asio::post(state_->io, [state = state_.get()] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    for (auto& closer : state->closers) closer();
  });
  // Give the connections a moment to wind down, then stop whatever is left.
  wait_for_ended_connections(connection_count(), 2s);
  // The loop stops after waiting up to 2 s for the connections counted so far to end; the join
  // ensures the thread has finished before state_ is released.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t TestRelay::port() const noexcept { return state_->acceptor.local_endpoint().port(); }

std::string TestRelay::base_url() const {
  // With TLS the address uses the host name localhost, so a client that checks the certificate
  // needs localhost among its DNS names; plain HTTP uses 127.0.0.1.
  return state_->options.tls ? "https://localhost:" + std::to_string(port())
                             : "http://127.0.0.1:" + std::to_string(port());
}

const std::string& TestRelay::root_pem() const {
  // Without TLS an empty string is returned; the static keeps the returned reference valid.
  static const std::string none;
  return state_->authority ? state_->authority->root_pem() : none;
}

void TestRelay::add_script(ConnectionScript script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts.push_back(std::move(script));
}

void TestRelay::add_route(std::string method, std::string path, HttpRoute route) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}] = std::move(route);
}

std::size_t TestRelay::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

std::vector<ConnectionRecord> TestRelay::connections() const {
  std::lock_guard lock(state_->mutex);
  std::vector<ConnectionRecord> copies;
  for (const auto& record : state_->records) copies.push_back(*record);
  return copies;
}

std::vector<RecordedRequest> TestRelay::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool TestRelay::wait_for_ended_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Waits until at least n connections have ended or the limit passes, and returns false on
  // timeout.
  return state_->changed.wait_for(lock, limit, [&] { return state_->ended >= n; });
}

asio::awaitable<std::optional<nlohmann::json>> TestRelay::handshake(RelayConnection& connection, Welcome welcome) {
  nlohmann::json challenge = {{"type", "challenge"}, {"nonce", welcome.nonce}};
  co_await connection.send_json(challenge);
  std::optional<nlohmann::json> hello = co_await connection.receive_json();
  // Anything other than a hello object is returned as it is, without a welcome, so the script can
  // inspect what arrived; a timeout, for example, returns nullopt.
  if (!hello || !hello->is_object() || hello->value("type", "") != "hello") co_return hello;
  nlohmann::json answer = {{"type", "welcome"}, {"account", welcome.account}, {"device_name", welcome.device_name}};
  co_await connection.send_json(answer);
  co_return hello;
}

asio::awaitable<void> TestRelay::echo(RelayConnection& connection) {
  for (;;) {
    // Sends text back until the peer closes, the connection ends or ten minutes pass without a
    // frame; binary frames are dropped.
    Frame frame = co_await connection.receive(std::chrono::minutes(10));
    if (frame.kind == Frame::Kind::Text) {
      co_await connection.send_text(std::move(frame.data));
    } else if (frame.kind != Frame::Kind::Binary) {
      co_return;
    }
  }
}

}  // namespace quorvel::test
