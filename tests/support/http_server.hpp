#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: every request is recorded and answered by a
// handler the test supplies. It can delay an answer, never answer, or cut a body short. Each
// connection carries one exchange; every wait inside is bounded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::test {

/// One request as the server received it.
struct HttpExchange {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  /// The first value of a header, the name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

/// How the server answers one request.
struct HttpReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer; hold the connection until the client leaves
  bool cut_body = false;               // announce the whole body, send half of it, close
};

/// A plain answer.
inline HttpReply answer(unsigned status, std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

/// An answer that never comes.
inline HttpReply no_answer() {
  HttpReply reply;
  reply.hang = true;
  return reply;
}

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;

  /// Starts listening on an ephemeral port of 127.0.0.1.
  explicit LoopbackHttpServer(Handler handler = {});
  /// Stops the server, closing every connection (including those left hanging).
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  /// Replaces the handler for the requests that follow.
  void set_handler(Handler handler);
  std::uint16_t port() const;
  /// "http://127.0.0.1:{port}"
  std::string base_url() const;
  /// Every request received so far, in order of arrival.
  std::vector<HttpExchange> exchanges() const;
  /// Waits until at least `count` requests have arrived; false when `limit` passes first.
  bool wait_for_exchanges(std::size_t count, std::chrono::milliseconds limit) const;
  /// Waits until clients have closed `count` connections that were left unanswered.
  bool wait_for_hung_disconnects(std::size_t count, std::chrono::milliseconds limit) const;

 public:
  struct State;  // internal

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::test
