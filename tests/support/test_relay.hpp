#pragma once
// The relay's side of the link protocol and the pairing API, served on loopback for tests and
// benchmarks. Each WebSocket connection on /link runs the next scripted coroutine; plain HTTP
// requests go to registered routes. Everything seen is recorded, and every wait is bounded.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// An HTTP request as the relay saw it (the WebSocket upgrade included).
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  /// The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

/// A frame the relay received, or how the wait for one ended.
struct Frame {
  enum class Kind { Text, Binary, Close, Ended, TimedOut };
  Kind kind = Kind::Ended;
  std::string data;        // payload of Text/Binary, reason of Close
  std::uint16_t code = 0;  // close code (0: none given)

  bool is_text() const noexcept { return kind == Kind::Text; }
  nlohmann::json json() const;  // the text frame parsed (throws if it is not JSON)
};

/// One WebSocket connection, as the relay's script sees it.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;

  /// The upgrade request.
  virtual const RecordedRequest& upgrade_request() const = 0;
  /// The next frame from the agent, or Ended / TimedOut. Never cancels the socket read.
  virtual asio::awaitable<Frame> receive(std::chrono::milliseconds limit = 10s) = 0;
  /// Sends one text frame (anything, JSON or not).
  virtual asio::awaitable<void> send_text(std::string text) = 0;
  virtual asio::awaitable<void> send_binary(std::string data) = 0;
  /// A WebSocket-level ping.
  virtual asio::awaitable<void> send_ping() = 0;
  /// Sends a close frame and waits (bounded) for the agent's close.
  virtual asio::awaitable<void> close(std::uint16_t code = 1000) = 0;
  /// Drops the TCP connection without a close frame.
  virtual void drop() = 0;
  /// Reads nothing more from the agent (after the frame being read, if any): its writes then back
  /// up once the socket buffers are full, as with a peer that died. receive() then gives Ended.
  virtual void stop_reading() = 0;
  /// Waits for the given time.
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;

  // Conveniences over the above.
  asio::awaitable<void> send_json(const nlohmann::json& message);
  /// Receives frames until a text frame arrives (others are skipped); nullopt when the wait ends.
  asio::awaitable<std::optional<nlohmann::json>> receive_json(std::chrono::milliseconds limit = 10s);
};

/// What a script does with one connection. The connection is dropped when the script returns
/// (without a close frame unless the script sent one).
using ConnectionScript = std::function<asio::awaitable<void>(RelayConnection&)>;

/// What an HTTP route answers.
struct RelayHttpReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};
using HttpRoute = std::function<RelayHttpReply(const RecordedRequest&)>;

struct TestRelayOptions {
  bool tls = false;
  /// The names in the server certificate when tls is set.
  std::vector<std::string> certificate_dns_names = {"localhost"};
  std::vector<std::string> certificate_ip_addresses = {"127.0.0.1"};
};

/// Everything recorded about one WebSocket connection.
struct ConnectionRecord {
  std::chrono::steady_clock::time_point opened;  // when the upgrade request arrived
  std::chrono::steady_clock::time_point ended;   // when the script ended and the connection was dropped
  RecordedRequest upgrade;
  std::vector<Frame> frames;  // every frame received, close frames included
};

class TestRelay {
 public:
  explicit TestRelay(TestRelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const noexcept;
  /// "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string base_url() const;
  /// The root certificate (PEM) that signed the server's certificate, when tls is set.
  const std::string& root_pem() const;

  /// Queues the script for the next WebSocket connection. A connection that finds no script
  /// waiting is closed at once with code 1011.
  void add_script(ConnectionScript script);
  /// Serves `method path` (path without the query) with the route.
  void add_route(std::string method, std::string path, HttpRoute route);

  /// Number of WebSocket connections accepted so far.
  std::size_t connection_count() const;
  /// The records of the connections so far (copied).
  std::vector<ConnectionRecord> connections() const;
  /// Every plain HTTP request so far (copied).
  std::vector<RecordedRequest> requests() const;
  /// Waits (bounded, on the calling thread) until at least n connections have ended.
  bool wait_for_ended_connections(std::size_t n, std::chrono::milliseconds limit = 10s) const;

  /// Scripts that many tests share.
  /// Answers the handshake: sends challenge with the nonce, reads the hello (returned through
  /// `hello`), answers welcome; then returns.
  struct Welcome {
    std::string nonce = "nonce-1";
    std::string account = "ada@example.com";
    std::string device_name = "test-device";
  };
  static asio::awaitable<std::optional<nlohmann::json>> handshake(RelayConnection& connection, Welcome welcome);
  static asio::awaitable<std::optional<nlohmann::json>> handshake(RelayConnection& connection) {
    return handshake(connection, Welcome{});
  }
  /// Echoes every text frame until the connection ends.
  static asio::awaitable<void> echo(RelayConnection& connection);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::test
