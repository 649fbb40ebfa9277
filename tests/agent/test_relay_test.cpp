// Checks the test relay itself with a bare Beast client, so link tests can trust what it records.
#include "support/test_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quorvel::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TEST(TestRelay, ServesRoutesAndRecordsRequests) {
  TestRelay relay;
  // The route echoes the request body back as a JSON string, so the reply shows the relay passed
  // the body through unchanged.
  relay.add_route("POST", "/api/pair/start", [](const RecordedRequest& request) {
    return RelayHttpReply{200, "{\"echo\":" + nlohmann::json(request.body).dump() + "}"};
  });
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
  // The target carries a query string that the route was registered without, so a 200 shows routes
  // match on the path alone while the recorded target keeps the query.
  http::request<http::string_body> request{http::verb::post, "/api/pair/start?x=1", 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = "hi";
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), R"({"echo":"hi"})");

  // The second request reuses the same connection; an unregistered path must get a 404 and still
  // be recorded.
  http::request<http::string_body> missing{http::verb::post, "/api/pair/poll", 11};
  missing.set(http::field::host, "127.0.0.1");
  missing.prepare_payload();
  http::write(stream, missing);
  http::response<http::string_body> not_found;
  http::read(stream, buffer, not_found);
  EXPECT_EQ(not_found.result_int(), 404u);

  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/pair/start?x=1");
  EXPECT_EQ(requests[0].body, "hi");
  // The header was sent as host and is looked up as HOST, so the lookup ignores case.
  EXPECT_EQ(requests[0].header("HOST").value_or(""), "127.0.0.1");
}

// Shared by the plain and TLS tests: one text frame must come back unchanged. The relay's record
// of the connection must then hold the upgrade target and exactly two frames, the text and a close
// with code 1000, normal closure.
template <class Ws>
void run_echo_client(Ws& ws, TestRelay& relay) {
  ws.handshake("localhost", "/link?k=1");
  ws.text(true);
  ws.write(asio::buffer(std::string("{\"type\":\"hello\"}")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "{\"type\":\"hello\"}");
  ws.close(websocket::close_code::normal);
  // Waiting until the connection has ended keeps the check of the records from racing the relay's
  // handling of the close frame.
  ASSERT_TRUE(relay.wait_for_ended_connections(1));
  auto records = relay.connections();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].upgrade.target, "/link?k=1");
  ASSERT_EQ(records[0].frames.size(), 2u);
  EXPECT_EQ(records[0].frames[0].data, "{\"type\":\"hello\"}");
  EXPECT_EQ(records[0].frames[1].kind, Frame::Kind::Close);
  EXPECT_EQ(records[0].frames[1].code, 1000);
}

TEST(TestRelay, RunsScriptsOverPlainWebSockets) {
  TestRelay relay;
  relay.add_script(TestRelay::echo);
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
  run_echo_client(ws, relay);
}

TEST(TestRelay, RunsScriptsOverTlsSignedByItsRoot) {
  TestRelay relay({.tls = true});
  relay.add_script(TestRelay::echo);
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // Trusting only the relay's own root and checking the name localhost makes the handshake fail
  // unless the relay's certificate chains to that root and names localhost.
  tls.add_certificate_authority(asio::buffer(relay.root_pem()));
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, tls);
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  // Sends localhost as the server name indication during the TLS handshake.
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  run_echo_client(ws, relay);
}

TEST(TestRelay, ClosesConnectionsThatFindNoScript) {
  TestRelay relay;
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
  ws.handshake("127.0.0.1", "/link");
  beast::flat_buffer buffer;
  beast::error_code ec;
  // With no script added, the relay accepts the upgrade and then closes; reading with an error
  // code catches the close instead of throwing, and 1011 is the WebSocket internal-error code.
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 1011);
}

}  // namespace
}  // namespace quorvel::test
