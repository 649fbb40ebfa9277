/*
 * Drives RelaySocket::connect against a local TestRelay on a two-thread runtime and checks three
 * things: a plain upgrade that echoes one 10000-byte text frame and then closes, TLS connections
 * that succeed or fail depending on the trusted roots and the certificate's host names, and
 * failures from a refused port and from a server that never answers the upgrade. Each test blocks
 * on the runtime until the connect finishes. It then inspects either the socket's error or the
 * relay's record of the upgrade request and the frames it received.
 */
#include "agent/relay_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "common/runtime.hpp"
#include "support/test_relay.hpp"

namespace quorvel::agent {
namespace {

using test::TestRelay;
using namespace std::chrono_literals;

// Binds the socket to a strand on the runtime's executor, so the socket's handlers run one at a
// time. It then blocks the calling thread until connect yields a socket or a LinkError; the
// connect step is bounded by a default limit of 5 s.
Expected<std::shared_ptr<RelaySocket>, LinkError> connect_to(common::Runtime& runtime, WebSocketAddress address,
                                                             TlsTrust trust = {},
                                                             std::chrono::milliseconds limit = 5s) {
  return runtime.block_on(
      RelaySocket::connect(asio::make_strand(runtime.executor()), std::move(address), std::move(trust), limit));
}

// The header names are compared as an ordered list, so an extra header or a reordering fails the
// test, not just a missing one.
TEST(RelaySocket, UpgradesWithOnlyTheStandardHeaders) {
  TestRelay relay;
  relay.add_script(
      [](test::RelayConnection& connection) -> asio::awaitable<void> { co_await TestRelay::echo(connection); });
  common::Runtime runtime(2);
  auto socket = connect_to(runtime, {.tls = false, .host = "127.0.0.1", .port = relay.port(), .target = "/link?k=1"});
  ASSERT_TRUE(socket.has_value()) << socket.error().text();
  // The lambda takes the shared_ptr by value, so the socket stays alive for the whole coroutine on
  // the runtime.
  auto echoed = runtime.block_on([](std::shared_ptr<RelaySocket> socket) -> asio::awaitable<std::string> {
    auto written = co_await socket->write_text(std::string(10000, 'x'));
    EXPECT_TRUE(written.has_value());
    auto frame = co_await socket->read();
    co_await socket->send_close();
    // abort comes after send_close, so the close frame is already written when the socket is torn
    // down.
    socket->abort();
    // A failed read returns its error text in place of the data, so a failure shows the reason in
    // the EXPECT_EQ message.
    co_return frame ? frame->data : frame.error().text();
  }(*socket));
  EXPECT_EQ(echoed, std::string(10000, 'x'));
  // Waits for the relay to finish the connection, so the recorded frames include the final close
  // frame.
  ASSERT_TRUE(relay.wait_for_ended_connections(1));
  auto record = relay.connections().at(0);
  EXPECT_EQ(record.upgrade.target, "/link?k=1");
  std::vector<std::string> names;
  for (const auto& [name, value] : record.upgrade.headers) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  EXPECT_EQ(record.upgrade.header("Host"), "127.0.0.1:" + std::to_string(relay.port()));
  ASSERT_GE(record.frames.size(), 2u);
  EXPECT_EQ(record.frames.back().kind, test::Frame::Kind::Close);
  // The closing frame carries no status code, which the relay records as 0.
  EXPECT_EQ(record.frames.back().code, 0);  // no code, no reason
}

TEST(RelaySocket, TrustsTheGivenRootAndChecksTheHostName) {
  common::Runtime runtime(2);
  {
    TestRelay relay({.tls = true});
    relay.add_script(TestRelay::echo);
    // Built-in roots plus the test relay's own root: the second one is what makes this handshake
    // succeed.
    auto socket = connect_to(runtime, {.tls = true, .host = "localhost", .port = relay.port(), .target = "/link"},
                             {.builtin_roots = true, .extra_roots_pem = {relay.root_pem()}});
    ASSERT_TRUE(socket.has_value()) << socket.error().text();
    (*socket)->abort();
  }
  {
    // The built-in roots alone do not trust the test root.
    TestRelay relay({.tls = true});
    auto socket = connect_to(runtime, {.tls = true, .host = "localhost", .port = relay.port(), .target = "/link"});
    ASSERT_FALSE(socket.has_value());
    // A certificate failure is reported as a WebSocket error, and its text carries OpenSSL's
    // verify message.
    EXPECT_EQ(socket.error().kind(), LinkError::Kind::WebSocket);
    EXPECT_NE(socket.error().text().find("certificate verify failed"), std::string::npos) << socket.error().text();
  }
  {
    // A trusted certificate for another name.
    TestRelay relay({.tls = true, .certificate_dns_names = {"relay.example.org"}, .certificate_ip_addresses = {}});
    auto socket = connect_to(runtime, {.tls = true, .host = "localhost", .port = relay.port(), .target = "/link"},
                             {.builtin_roots = false, .extra_roots_pem = {relay.root_pem()}});
    ASSERT_FALSE(socket.has_value());
    EXPECT_NE(socket.error().text().find("certificate verify failed"), std::string::npos) << socket.error().text();
  }
}

TEST(RelaySocket, ReportsRefusedAndSilentServers) {
  common::Runtime runtime(2);
  // A port nobody listens on.
  asio::io_context io;
  // Binding port 0 lets the OS pick a free port, and closing the acceptor right after leaves that
  // port with no listener.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = probe.local_endpoint().port();
  probe.close();
  auto refused = connect_to(runtime, {.tls = false, .host = "127.0.0.1", .port = closed_port, .target = "/link"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Connection refused (os error 111)");

  // A server that accepts the connection and never answers the upgrade.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto timed_out = connect_to(
      runtime, {.tls = false, .host = "127.0.0.1", .port = silent.local_endpoint().port(), .target = "/link"}, {},
      300ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), LinkError::Kind::Timeout) << timed_out.error().text();
}

}  // namespace
}  // namespace quorvel::agent
