#include "tools/http_request.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/runtime.hpp"
#include "support/http_server.hpp"
#include "support/recording_approver.hpp"
#include "support/test_ca.hpp"
#include "support/tool_context.hpp"

namespace quorvel::tools {
namespace {

using test::HttpExchange;
using test::LoopbackHttpServer;

ToolCallResult call(const ToolContext& ctx, json arguments) {
  common::Runtime runtime(1);
  return runtime.block_on(http_request_call(ctx, std::move(arguments)));
}

std::string error_of(const ToolCallResult& result) {
  return result ? "(success) " + result->text : result.error().text();
}

TEST(HttpRequest, LocalHostRule) {
  const std::pair<const char*, bool> hosts[] = {
      {"http://localhost:3000/", true}, {"http://LOCALHOST/", true},
      {"http://api.localhost/", true},  {"http://127.0.0.5/", true},
      {"http://[::1]/", true},          {"http://[::1]:8080/x", true},
      {"http://2130706433/", true},     {"http://localhost.example.com/", false},
      {"http://localhostx/", false},    {"http://[::ffff:127.0.0.1]/", false},
      {"http://0.0.0.0/", false},       {"http://128.0.0.1/", false},
      {"https://example.com/", false},  {"http://xlocalhost/", false},
  };
  for (const auto& [text, local] : hosts) EXPECT_EQ(is_local_host(*common::Url::parse(text)), local) << text;
}

TEST(HttpRequest, ReportOfStatusHeadersAndBodies) {
  LoopbackHttpServer server([](const HttpExchange& exchange) {
    if (exchange.target == "/text") {
      return test::answer(200, "hello \xff world", {{"Content-Type", "text/plain"}, {"X-Other", "hidden"}});
    }
    if (exchange.target == "/image")
      return test::answer(200, std::string(10 << 20, '\x89'), {{"Content-Type", "image/png"}});
    if (exchange.target == "/json")
      return test::answer(200, std::string(10 << 20, 'j'), {{"Content-Type", "application/json"}});
    if (exchange.target == "/moved") return test::answer(301, {}, {{"Location", "/elsewhere"}});
    if (exchange.target == "/cookies") {
      return test::answer(401, "no",
                          {{"Set-Cookie", "a=1"},
                           {"Set-Cookie", "b=2"},
                           {"WWW-Authenticate", "Basic"},
                           {"Content-Type", "application/octet-stream"}});
    }
    if (exchange.target == "/odd") return test::answer(299, "raw bytes \x01");
    if (exchange.target == "/empty") return test::answer(204);
    return test::answer(404, "missing");
  });
  const std::string base = "http://localhost:" + std::to_string(server.port());
  const auto ctx = test::make_tool_context(PermissionProfile::ReadOnly);
  struct Case {
    const char* name;
    json arguments;
    std::string report;
  };
  const Case cases[] = {
      {"text, lossy",
       {{"url", base + "/text"}},
       "HTTP 200 OK\ncontent-type: text/plain\ncontent-length: 13\n\nhello \uFFFD world"},
      {"binary counts every byte",
       {{"url", base + "/image"}},
       "HTTP 200 OK\ncontent-type: image/png\ncontent-length: 10485760\n\n[binary body, 10485760 bytes]"},
      {"redirect reported",
       {{"url", base + "/moved"}},
       "HTTP 301 Moved Permanently\ncontent-length: 0\nlocation: /elsewhere\n\n(empty body)"},
      {"first of repeated headers",
       {{"url", base + "/cookies"}},
       "HTTP 401 Unauthorized\ncontent-type: application/octet-stream\ncontent-length: 2\nset-cookie: a=1\n"
       "www-authenticate: Basic\n\n[binary body, 2 bytes]"},
      {"unknown status, no content type",
       {{"url", base + "/odd"}},
       "HTTP 299 <unknown status code>\ncontent-length: 11\n\nraw bytes \x01"},
      {"no body", {{"url", base + "/empty"}}, "HTTP 204 No Content\ncontent-length: 0\n\n(empty body)"},
      {"HEAD",
       {{"url", base + "/text"}, {"method", "head"}},
       "HTTP 200 OK\ncontent-type: text/plain\ncontent-length: 13\n\n(empty body)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call(ctx, c.arguments);
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(result->text, c.report);
    EXPECT_FALSE(result->structured);
  }
  // The redirect was not followed.
  for (const auto& exchange : server.exchanges()) EXPECT_NE(exchange.target, "/elsewhere");

  // 10 MiB of JSON: 8 MiB kept, the text cut to the output budget, the whole count noted.
  auto json_result = call(ctx, {{"url", base + "/json"}});
  ASSERT_TRUE(json_result) << error_of(json_result);
  const std::string head = "HTTP 200 OK\ncontent-type: application/json\ncontent-length: 10485760\n\n";
  const std::string& text = json_result->text;
  ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 200);
  const std::string tail = "\n[body truncated: 10485760 bytes received]";
  ASSERT_TRUE(text.ends_with(tail));
  const std::size_t budget = ctx.max_output_bytes - (head.size() - 2 + 64);
  const std::string omitted = fmt::format("\n… [{} bytes omitted] …\n", 8388608 - budget);
  EXPECT_EQ(text.substr(head.size(), text.size() - head.size() - tail.size()),
            std::string(budget / 4, 'j') + omitted + std::string(budget - budget / 4, 'j'));
}

TEST(HttpRequest, SendsTheRequestExactly) {
  LoopbackHttpServer server([](const HttpExchange&) { return test::answer(200, "ok"); });
  const auto ctx = test::make_tool_context(PermissionProfile::Developer);
  const std::string body("line one\r\n\0two \xe2\x82\xac", 17);
  auto result = call(ctx, {{"url", server.base_url() + "/submit?q=1"},
                           {"method", "post"},
                           {"body", body},
                           {"headers", {{"X-B", "2"}, {"X-A", "1"}, {"Authorization", "Bearer t"}}}});
  ASSERT_TRUE(result) << error_of(result);
  const auto seen = server.exchanges();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/submit?q=1");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("user-agent"), "Quorvel/0.1.0");
  EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
  // The caller's headers in the byte order of their names.
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) {
    if (name.starts_with("X-") || name == "Authorization") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "X-A", "X-B"}));
}

TEST(HttpRequest, ApprovalOnlyForOtherHosts) {
  LoopbackHttpServer server([](const HttpExchange&) { return test::answer(200, "ok"); });
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Rejected);
  const std::string local = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  struct Case {
    const char* name;
    PermissionProfile profile;
    json arguments;
    std::string outcome;  // the report's first line, or the error
  };
  const Case cases[] = {
      {"local GET, read-only", PermissionProfile::ReadOnly, {{"url", local}}, "HTTP 200 OK"},
      {"local POST, read-only",
       PermissionProfile::ReadOnly,
       {{"url", local}, {"method", "POST"}},
       std::string(kReadOnlyRefusal)},
      {"local POST, developer", PermissionProfile::Developer, {{"url", local}, {"method", "DELETE"}}, "HTTP 200 OK"},
      {"other host, read-only",
       PermissionProfile::ReadOnly,
       {{"url", "http://example.invalid"}},
       std::string(kReadOnlyRefusal)},
      {"other host, developer",
       PermissionProfile::Developer,
       {{"url", "http://user:secret@example.invalid"}},
       "the user rejected this action; do not retry it unless the user asks"},
      {"other host, full access",
       PermissionProfile::FullAccess,
       {{"url", "http://example.invalid/"}, {"timeout_secs", 5}},
       "GET http://example.invalid/ failed: error sending request for url (http://example.invalid/)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call(test::make_tool_context(c.profile, {}, approver), c.arguments);
    const std::string outcome = result ? result->text.substr(0, result->text.find('\n')) : result.error().text();
    EXPECT_EQ(outcome, c.outcome);
  }
  const auto asked = approver->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].tool, "http_request");
  EXPECT_EQ(asked[0].summary, "GET http://user:***@example.invalid/");
  EXPECT_EQ(asked[0].risk, Risk::High);
}

TEST(HttpRequest, BadInputGetsClearErrors) {
  LoopbackHttpServer server([](const HttpExchange& exchange) {
    return exchange.target == "/hang" ? test::no_answer() : test::answer(200, "ok");
  });
  const std::string base = server.base_url();
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);
  const auto ctx = test::make_tool_context(PermissionProfile::Developer, {}, approver);
  struct Case {
    const char* name;
    json arguments;
    std::string error;
  };
  const Case cases[] = {
      {"no scheme", {{"url", "localhost:3000/x"}}, "invalid arguments: only http and https URLs are supported"},
      {"relative", {{"url", "/api"}}, "invalid arguments: invalid URL: relative URL without a base"},
      {"bad port", {{"url", "http://localhost:99999/"}}, "invalid arguments: invalid URL: invalid port number"},
      {"ftp", {{"url", "ftp://localhost/"}}, "invalid arguments: only http and https URLs are supported"},
      {"file", {{"url", "file:///etc/passwd"}}, "invalid arguments: only http and https URLs are supported"},
      {"empty method", {{"url", base}, {"method", ""}}, "invalid arguments: `` is not an HTTP method"},
      {"method with a space",
       {{"url", "http://example.invalid/"}, {"method", "get x"}},
       "invalid arguments: `GET X` is not an HTTP method"},
      {"header name with a space",
       {{"url", base + "/"}, {"headers", {{"Bad Name", "v"}}}},
       "GET " + base + "/ failed: builder error"},
      {"header value with CR LF",
       {{"url", base + "/"}, {"headers", {{"X-A", "v\r\nX-Injected: 1"}}}},
       "GET " + base + "/ failed: builder error"},
      {"header value not a string",
       {{"url", base}, {"headers", {{"X-A", 1}}}},
       "invalid arguments: invalid type: integer `1`, expected a string"},
      {"negative timeout",
       {{"url", base}, {"timeout_secs", -1}},
       "invalid arguments: invalid value: integer `-1`, expected u64"},
      {"a server that never answers",
       {{"url", base + "/hang"}, {"timeout_secs", 0}},
       "GET " + base + "/hang failed: error sending request for url (" + base + "/hang)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(call(ctx, c.arguments)), c.error);
  }
  // Nothing went out for the bad headers.
  for (const auto& exchange : server.exchanges()) EXPECT_EQ(exchange.target, "/hang");
  EXPECT_TRUE(approver->requests().empty());
  EXPECT_EQ(request_timeout_secs(std::nullopt), 30u);
  EXPECT_EQ(request_timeout_secs(0), 1u);
  EXPECT_EQ(request_timeout_secs(120), 120u);
  EXPECT_EQ(request_timeout_secs(500), 120u);
}

// A listening TCP socket on 127.0.0.1 at a port the kernel picks; `port` gets the port.
int listen_on_loopback(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 4);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

// The next connection to `listener`, or -1 when none comes within `milliseconds`.
int accept_within(int listener, int milliseconds) {
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, milliseconds) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A TLS server whose certificate no system root signed: it accepts one connection and notes
// whether any request bytes came through.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() {
    const auto identity = ca_.issue({"localhost"}, {"127.0.0.1"});
    context_ = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
    BIO* key = BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size()));
    X509* x509 = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(context_, x509);
    SSL_CTX_use_PrivateKey(context_, pkey);
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(cert);
    BIO_free(key);

    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~UntrustedTlsServer() {
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  std::uint16_t port() const { return port_; }
  bool request_seen() const { return request_seen_; }

 private:
  void serve() {
    const int connection = accept_within(listener_, 10000);
    if (connection < 0) return;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
      char byte = 0;
      request_seen_ = SSL_read(ssl, &byte, 1) == 1;
    }
    SSL_free(ssl);
    ::close(connection);
  }

  test::TestCertificateAuthority ca_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> request_seen_{false};
  std::thread thread_;
};

TEST(HttpRequest, AConnectionStaysWhereItIsMeant) {
  const auto ctx = test::make_tool_context(PermissionProfile::ReadOnly);

  // A self-signed certificate is refused before anything is sent.
  {
    UntrustedTlsServer tls;
    const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
    EXPECT_EQ(error_of(call(ctx, {{"url", url}, {"timeout_secs", 10}})),
              "GET " + url + " failed: error sending request for url (" + url + ")");
    EXPECT_FALSE(tls.request_seen());
  }

  // A proxy setting does not take a name under .localhost anywhere but to this machine.
  LoopbackHttpServer proxy([](const HttpExchange&) { return test::answer(200, "from the proxy"); });
  LoopbackHttpServer server([](const HttpExchange&) { return test::answer(200, "direct"); });
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.base_url().c_str(), 1);
  auto result = call(ctx, {{"url", "http://dev.api.localhost:" + std::to_string(server.port()) + "/"}});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(error_of(result), "(success) HTTP 200 OK\ncontent-length: 6\n\ndirect");
  EXPECT_TRUE(proxy.exchanges().empty());
  EXPECT_EQ(server.exchanges().size(), 1u);
}

// A proxy on 127.0.0.1 for one tunnel request: it reads the request head, writes `reply`, and
// then closes the connection or, with `stall`, holds it until the client leaves.
class TunnelProxy {
 public:
  TunnelProxy(std::string reply, bool stall) : reply_(std::move(reply)), stall_(stall) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// The request head the proxy received, once it is done.
  std::string head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  void serve() {
    const int connection = accept_within(listener_, 10000);
    if (connection < 0) return;
    pollfd reading{connection, POLLIN, 0};
    char buffer[4096];
    while (head_.find("\r\n\r\n") == std::string::npos && ::poll(&reading, 1, 10000) == 1) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      head_.append(buffer, static_cast<std::size_t>(got));
    }
    ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    // Held open: whatever the client sends next (its TLS hello) is never answered.
    while (stall_ && ::poll(&reading, 1, 10000) == 1 && ::read(connection, buffer, sizeof buffer) > 0) {
    }
    ::close(connection);
  }

  std::string reply_;
  bool stall_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string head_;
  std::thread thread_;
};

// Through a proxy, the proxy's answer to the tunnel request is not the origin's response: a
// tunnel that fails after it, or is refused, is a failed request.
TEST(HttpRequest, AFailedTunnelIsAFailedRequest) {
  const auto ctx = test::make_tool_context(PermissionProfile::FullAccess);
  const std::string url = "https://origin.invalid/x";
  const std::string failed = "GET " + url + " failed: error sending request for url (" + url + ")";
  struct Case {
    const char* name;
    std::string reply;
    bool stall;
  };
  const Case cases[] = {
      {"tunnel, then closed", "HTTP/1.1 200 Connection established\r\n\r\n", false},
      {"tunnel, then nothing", "HTTP/1.1 200 Connection established\r\n\r\n", true},
      {"proxy wants credentials",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
       "Content-Length: 5\r\n\r\nlogin",
       false},
  };
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelProxy proxy(c.reply, c.stall);
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    auto result = call(ctx, {{"url", url}, {"timeout_secs", 1}});
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    EXPECT_EQ(error_of(result), failed);
    EXPECT_TRUE(proxy.head().starts_with("CONNECT origin.invalid:443 ")) << proxy.head();
  }
}

TEST(HttpRequest, ReportBuilderKeepsTextValid) {
  platform::HttpResponse response;
  response.status = 200;
  response.headers = {{"content-type", "text/plain; charset=\xff"}, {"location", "/a\r\nb"}, {"content-length", "3"}};
  response.body = "\xc3(\xe2\x82";
  response.body_bytes = 4;
  const std::string report = build_http_report(response, 49152);
  EXPECT_EQ(report, "HTTP 200 OK\ncontent-length: 3\n\n\uFFFD(\uFFFD");

  // With no room left for the body, only the marker of what was left out remains.
  response.headers.clear();
  response.body = std::string(100, 'a');
  response.body_bytes = 100;
  EXPECT_EQ(build_http_report(response, 10), "HTTP 200 OK\n\n\n… [100 bytes omitted] …\n");
}

}  // namespace
}  // namespace quorvel::tools
