/*
 * Runs the loopback HTTP server on one background thread. An accept coroutine spawns one serve
 * coroutine per connection, and each serve coroutine reads a single request, records it, asks the
 * current handler for a reply, and writes that reply with Connection: close. State is shared
 * between the io thread, which writes it, and test threads, which read it through the public
 * methods. So the handler, the recorded exchanges and the disconnect count are touched only under
 * the mutex, and both waits sleep on the one condition variable that record and note_disconnect
 * signal.
 */
#include "http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http_client.hpp"
#include "support/loopback.hpp"

namespace quorvel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
// Each of these limits is re-armed before the read and again before the write, so every step gets
// its own full span instead of sharing one.
constexpr auto kIoLimit = 30s;    // the longest any read or write may take
constexpr auto kHangLimit = 60s;  // how long an unanswered request is held open at most
// 8 << 20 is 8 MiB; a larger body fails the read, and the connection is then dropped without being
// recorded.
constexpr std::size_t kBodyLimit = 8 << 20;

// Lengths are compared first, so "Host" against "Hostname" fails before std::equal could read past
// the end of b.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

// The scan runs in arrival order, so when a header is sent twice the first value wins.
std::optional<std::string> HttpExchange::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

struct LoopbackHttpServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  Handler handler;
  std::vector<HttpExchange> exchanges;
  std::size_t disconnects = 0;

  // notify_all wakes both kinds of waiter; each one rechecks its own predicate under the lock.
  void record(const HttpExchange& exchange) {
    std::lock_guard lock(mutex);
    exchanges.push_back(exchange);
    arrived.notify_all();
  }
  void note_disconnect() {
    std::lock_guard lock(mutex);
    ++disconnects;
    arrived.notify_all();
  }
  // The handler is copied under the lock and then called with no lock held, so a handler that
  // calls exchanges() cannot deadlock, and set_handler cannot swap it mid-call.
  Handler current_handler() {
    std::lock_guard lock(mutex);
    return handler;
  }
};

namespace {

asio::awaitable<void> serve(LoopbackHttpServer::State* state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  stream.expires_after(kIoLimit);
  beast::error_code read_error;
  // A timeout, an early close or an oversize body ends the coroutine here; the socket closes when
  // the stream is destroyed.
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, read_error));
  if (read_error) co_return;

  const auto& request = parser.get();
  HttpExchange exchange;
  exchange.method = std::string(request.method_string());
  exchange.target = std::string(request.target());
  for (const auto& field : request) exchange.headers.emplace_back(field.name_string(), field.value());
  exchange.body = request.body();
  state->record(exchange);

  auto handler = state->current_handler();
  // With no handler set, every request gets a 404.
  HttpReply reply = handler ? handler(exchange) : answer(404);

  if (reply.hang) {
    // Hold the request until the client goes away (or the limit passes), then note it.
    stream.expires_after(kHangLimit);
    // note_disconnect runs however this read ends: end of stream, a stray byte from the client, or
    // the 60 s expiry.
    char byte = 0;
    beast::error_code ignored;
    co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ignored));
    state->note_disconnect();
    co_return;
  }
  if (reply.delay.count() > 0) {
    // The timer runs on the stream's executor, so other connections keep being served during the
    // delay; a cancelled wait is ignored.
    asio::steady_timer timer(stream.get_executor());
    timer.expires_after(reply.delay);
    beast::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                 platform::reason_phrase(static_cast<std::uint16_t>(reply.status)));
  for (const auto& [name, value] : reply.headers) text += fmt::format("{}: {}\r\n", name, value);
  // Content-Length always gives the full size, so with cut_body a 10-byte body announces 10 and
  // sends 5, and the client meets the shutdown mid-body.
  text += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  text += reply.cut_body ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
  stream.expires_after(kIoLimit);
  beast::error_code write_error;
  co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, write_error));
  // The write's own error is discarded here, because the connection is closed either way.
  stream.socket().shutdown(tcp::socket::shutdown_both, write_error);
}

asio::awaitable<void> accept_loop(LoopbackHttpServer::State* state) {
  for (;;) {
    beast::error_code error;
    // The loop ends only when accepting fails, for example once io is stopped.
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

// The coroutines and the thread hold a raw State pointer; this is sound because the destructor
// joins the thread before state_ frees it.
LoopbackHttpServer::LoopbackHttpServer(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  quorvel::test::listen_on_loopback(state_->acceptor);
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // stop makes run() return even with hanging connections still pending, so the join cannot block
  // on them.
  state_->io.stop();
  state_->thread.join();
  // Destroying the state destroys the io_context, and with it every pending connection.
}

void LoopbackHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

// This is the ephemeral port the acceptor was bound to when listening.
std::uint16_t LoopbackHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string LoopbackHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::vector<HttpExchange> LoopbackHttpServer::exchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

bool LoopbackHttpServer::wait_for_exchanges(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked before waiting, so a count already reached (or a count of 0) returns
  // true at once.
  return state_->arrived.wait_for(lock, limit, [&] { return state_->exchanges.size() >= count; });
}

}  // namespace quorvel::test

namespace quorvel::test {
bool LoopbackHttpServer::wait_for_hung_disconnects(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, limit, [&] { return state_->disconnects >= count; });
}
}  // namespace quorvel::test
