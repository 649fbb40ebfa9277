/*
 * Tests the HTTP client against loopback servers that record each exchange they receive.
 * send_request must send exactly the given method, headers and body and return status, headers,
 * body and final URL. Failures carry fixed texts with a non-empty detail. It also covers body size
 * limits, redirect rules and redirect_allowed, and cancelling both the blocking form and
 * send_request_async. A loopback-only request must skip a proxy named in the environment. A
 * response that arrives counts as success until the caller passes it to status_error.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <thread>

#include "common/runtime.hpp"
#include "support/http_server.hpp"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using test::HttpExchange;
using test::HttpReply;
using test::LoopbackHttpServer;

// The parse result is dereferenced unchecked, so only well-formed URLs may be passed.
common::Url url_of(const std::string& text) { return *common::Url::parse(text); }

// Builds a POST with a JSON content type, moving the body into the request.
HttpRequest post_json(const std::string& url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url_of(url);
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(body);
  return request;
}

TEST(HttpClient, SendsExactlyTheRequestAndReadsTheResponse) {
  LoopbackHttpServer server([](const HttpExchange&) {
    return test::answer(201, R"({"ok":true})", {{"X-Thing", " a value "}, {"Content-Type", "application/json"}});
  });
  // The query string must reach the server unchanged, and without a redirect the response URL
  // equals the requested one.
  auto response = send_request(post_json(server.base_url() + "/api/x?q=1", R"({"device_name":"box"})"), HttpOptions{});
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 201);
  // Header lookup ignores case and trims surrounding spaces, so " a value " is read back as "a
  // value".
  EXPECT_EQ(response->header("x-thing"), "a value");
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->url.as_string(), server.base_url() + "/api/x?q=1");

  auto seen = server.exchanges();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/x?q=1");
  // The client adds its own user agent and a content-length of 21 for the 21-byte body, and sends
  // no Expect header.
  EXPECT_EQ(seen[0].header("user-agent"), "Quorvel/0.1.0");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("content-length"), "21");
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, R"({"device_name":"box"})");

  // A body without a content type gets none (libcurl would add a form type), and an empty
  // header value is sent as such.
  HttpRequest bare;
  bare.method = "PUT";
  bare.url = url_of(server.base_url() + "/raw");
  // Repeated names must each be sent in the given order; the body holds a NUL byte, so its length
  // must come from the string size, not a terminator.
  bare.headers = {{"X-Empty", ""}, {"X-Twice", "1"}, {"X-Twice", "2"}};
  bare.body = std::string("a\0b", 3);
  ASSERT_TRUE(send_request(bare, HttpOptions{}));
  seen = server.exchanges();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].header("content-type"), std::nullopt);
  EXPECT_EQ(seen[1].header("x-empty"), "");
  EXPECT_EQ(seen[1].body, std::string("a\0b", 3));
  int twice = 0;
  // Counts X-Twice lines by exact name to prove neither repeat was merged or dropped.
  for (const auto& [name, value] : seen[1].headers) twice += name == "X-Twice";
  EXPECT_EQ(twice, 2);
}

TEST(HttpClient, FailuresCarryTheClientsTexts) {
  // A port held bound but not listening refuses every connection, and no other test running
  // beside this one can take it meanwhile (a server's port closed again could be).
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  // The custom deleter closes the socket on every exit path, including a failed ASSERT.
  const std::unique_ptr<const int, void (*)(const int*)> closing(&held, [](const int* fd) { ::close(*fd); });
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back into
  // address.
  ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string closed_url = fmt::format("http://127.0.0.1:{}/api/pair/start", ntohs(address.sin_port));
  LoopbackHttpServer server([](const HttpExchange& exchange) {
    if (exchange.target == "/hang") return test::no_answer();
    if (exchange.target == "/cut") {
      auto cut = test::answer(200, std::string(1000, 'x'));
      cut.cut_body = true;
      return cut;
    }
    if (exchange.target == "/big") return test::answer(200, std::string(5000, 'x'));
    return test::answer(404, "no such thing");
  });
  const std::string base = server.base_url();
  // 500 ms makes the /hang case end by timeout quickly.
  HttpOptions quick;
  quick.timeout = 500ms;
  // small copies the quick timeout and caps bodies at 4096 bytes, below the 5000 that /big sends.
  HttpOptions small = quick;
  small.max_body_bytes = 4096;

  struct Case {
    std::string url;
    HttpOptions options;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  };
  // A refused connection and a timeout both give the sending error naming the URL, and a cut or
  // oversized body gives the decoding error. A header name with a space, a value with a newline,
  // or an ftp URL fail before sending with builder error.
  const Case cases[] = {
      {closed_url, quick, {}, "error sending request for url (" + closed_url + ")"},
      {base + "/hang", quick, {}, "error sending request for url (" + base + "/hang)"},
      {base + "/cut", quick, {}, "error decoding response body"},
      {base + "/big", small, {}, "error decoding response body"},
      {base + "/x", quick, {{"bad name", "v"}}, "builder error"},
      {base + "/x", quick, {{"x-ok", "line\nbreak"}}, "builder error"},
      {"ftp://127.0.0.1/x", quick, {}, "builder error"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = url_of(c.url);
    request.headers = c.headers;
    auto response = send_request(request, c.options);
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error().text(), c.expected) << c.url;
    EXPECT_FALSE(response.error().detail.empty()) << c.url;
  }

  // Status errors are the caller's check of an answer that arrived.
  HttpRequest request;
  request.url = url_of(base + "/missing");
  auto not_found = send_request(request, quick);
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->body, "no such thing");
  // 4xx maps to client error and 5xx, including the unnamed 599, to server error; 399 gives no
  // error.
  ASSERT_TRUE(status_error(*not_found));
  EXPECT_EQ(status_error(*not_found)->text(),
            "HTTP status client error (404 Not Found) for url (" + base + "/missing)");
  not_found->status = 503;
  EXPECT_EQ(status_error(*not_found)->text(),
            "HTTP status server error (503 Service Unavailable) for url (" + base + "/missing)");
  not_found->status = 599;
  EXPECT_EQ(status_error(*not_found)->text(),
            "HTTP status server error (599 <unknown status code>) for url (" + base + "/missing)");
  not_found->status = 399;
  EXPECT_FALSE(status_error(*not_found));
}

// With fail_on_large_body off, the body is kept up to the 4096-byte limit while body_bytes still
// counts all 10000 bytes received.
TEST(HttpClient, ALargeBodyCanBeKeptInPartAndCounted) {
  LoopbackHttpServer server([](const HttpExchange&) { return test::answer(200, std::string(10000, 'y')); });
  HttpRequest request;
  request.url = url_of(server.base_url() + "/");
  HttpOptions options;
  options.max_body_bytes = 4096;
  options.fail_on_large_body = false;
  auto response = send_request(request, options);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body.size(), 4096u);
  EXPECT_EQ(response->body_bytes, 10000u);
}

TEST(HttpClient, RedirectsAreFollowedWithinTheRules) {
  LoopbackHttpServer server;
  const std::string base = server.base_url();
  // The handler is set after construction because it needs base_url, which exists only once the
  // server is listening.
  server.set_handler([base](const HttpExchange& exchange) {
    if (exchange.target == "/moved") return test::answer(302, {}, {{"Location", "/landed?x=1"}});
    if (exchange.target == "/keep") return test::answer(307, {}, {{"Location", base + "/landed"}});
    // Each /loop target redirects to a path one /loop longer, so the chain never ends and the
    // client's redirect limit must stop it.
    if (exchange.target.starts_with("/loop")) return test::answer(301, {}, {{"Location", "/loop" + exchange.target}});
    if (exchange.target == "/to-ftp") return test::answer(302, {}, {{"Location", "ftp://127.0.0.1/"}});
    if (exchange.target == "/bad-location") return test::answer(302, {}, {{"Location", "http://[oops/"}});
    return test::answer(200, exchange.method + " " + exchange.body);
  });

  // 302 after a POST continues as a body-less GET; 307 keeps the method and the body.
  auto moved = send_request(post_json(base + "/moved", "{}"), HttpOptions{});
  ASSERT_TRUE(moved) << moved.error().text();
  // The landing handler echoes method and body, so "GET " shows the POST became a GET and its body
  // was dropped.
  EXPECT_EQ(moved->body, "GET ");
  EXPECT_EQ(moved->url.as_string(), base + "/landed?x=1");
  auto kept = send_request(post_json(base + "/keep", "{}"), HttpOptions{});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, "POST {}");

  HttpRequest request;
  request.url = url_of(base + "/loop");
  auto looped = send_request(request, HttpOptions{});
  ASSERT_FALSE(looped);
  // Only the prefix is checked because how deep the URL had grown depends on the redirect limit.
  EXPECT_TRUE(looped.error().text().starts_with("error following redirect for url (" + base + "/loop/loop"))
      << looped.error().text();

  request.url = url_of(base + "/to-ftp");
  auto ftp = send_request(request, HttpOptions{});
  ASSERT_FALSE(ftp);
  // A redirect to a non-HTTP scheme is refused, and the error names the target URL.
  EXPECT_EQ(ftp.error().text(), "error following redirect for url (ftp://127.0.0.1/)");

  // An unusable location, or redirects turned off, give the redirect response itself.
  request.url = url_of(base + "/bad-location");
  // A location that does not parse is not followed, so the 302 itself is returned as a success.
  EXPECT_EQ(send_request(request, HttpOptions{})->status, 302);
  HttpOptions no_follow;
  no_follow.follow_redirects = false;
  request.url = url_of(base + "/moved");
  auto reported = send_request(request, no_follow);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->status, 302);
  EXPECT_EQ(reported->header("location"), "/landed?x=1");

  // Leaving https for http or moving to a non-HTTP scheme is refused; changing host or moving up
  // to https is allowed.
  const std::tuple<const char*, const char*, bool> rules[] = {
      {"https://a/", "http://a/", false}, {"https://a/", "https://b/", true},         {"http://a/", "https://a/", true},
      {"http://a/", "http://b/", true},   {"http://a/", "file:///etc/passwd", false}, {"https://a/", "ws://a/", false},
  };
  for (const auto& [from, to, allowed] : rules) {
    EXPECT_EQ(redirect_allowed(url_of(from), url_of(to)), allowed) << from << " -> " << to;
  }
}

TEST(HttpClient, CancellingStopsTheTransfer) {
  LoopbackHttpServer server([](const HttpExchange&) { return test::no_answer(); });
  HttpRequest request;
  request.url = url_of(server.base_url() + "/hang");

  // The blocking call gives up once its flag is raised, long before its 20-second limit.
  std::atomic<bool> cancel{false};
  // The blocking call runs on another thread with the flag; the server's first recorded exchange
  // shows it is in flight before the flag is raised.
  auto pending = std::async(std::launch::async, [&] { return send_request(request, HttpOptions{}, &cancel); });
  ASSERT_TRUE(server.wait_for_exchanges(1, 10s));
  cancel = true;
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  // Cancellation is reported as a Request failure with its own detail text.
  EXPECT_EQ(result.error().kind, HttpErrorKind::Request);
  EXPECT_EQ(result.error().detail, "the request was cancelled");

  // Cancelling the await ends it at once and the connection is dropped.
  common::Runtime runtime(1);
  boost::asio::cancellation_signal signal;
  std::promise<bool> ended;
  // The completion handler records whether the coroutine ended with an exception; terminal
  // cancellation is expected to end it with one.
  boost::asio::co_spawn(runtime.executor(), send_request_async(request, HttpOptions{}),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr failure, auto) {
                          ended.set_value(failure != nullptr);
                        }));
  ASSERT_TRUE(server.wait_for_exchanges(2, 10s));
  // emit is posted to the runtime's executor so the signal is raised on the thread that runs the
  // coroutine.
  boost::asio::post(runtime.executor(), [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // The server must see both hung connections closed, from the blocking call and from the awaited
  // one.
  EXPECT_TRUE(server.wait_for_hung_disconnects(2, 10s));
}

TEST(HttpClient, TheAsyncFormAnswersLikeTheBlockingOne) {
  LoopbackHttpServer server([](const HttpExchange&) { return test::answer(200, "hello"); });
  common::Runtime runtime(2);
  HttpRequest request;
  request.url = url_of(server.base_url() + "/");
  // block_on drives the coroutine to completion on the two-thread runtime and hands back the same
  // result type as send_request.
  auto response = runtime.block_on(send_request_async(request, HttpOptions{}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello");
}

TEST(HttpClient, LoopbackOnlyRequestsReachLoopbackWithoutAProxy) {
  const std::pair<const char*, bool> addresses[] = {
      {"127.0.0.1", true},  {"127.255.0.9", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false}, {"0.0.0.0", false},    {"::", false}, {"::ffff:10.0.0.1", false},
      {"10.0.0.1", false},  {"localhost", false},  {"", false},   {"::2", false},
  };
  for (const auto& [address, loopback] : addresses) EXPECT_EQ(is_loopback_address(address), loopback) << address;

  // A proxy named in the environment is not used for a loopback-only request.
  LoopbackHttpServer proxy([](const HttpExchange&) { return test::answer(200, "from the proxy"); });
  LoopbackHttpServer server([](const HttpExchange&) { return test::answer(200, "direct"); });
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  HttpRequest request;
  request.url = url_of(server.base_url() + "/");
  HttpOptions local;
  local.loopback_only = true;
  auto response = send_request(request, local);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, "direct");
  // An empty record on the proxy server confirms the request went directly to the target.
  EXPECT_TRUE(proxy.exchanges().empty());
}

}  // namespace
}  // namespace quorvel::platform
