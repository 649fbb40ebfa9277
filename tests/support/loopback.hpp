#pragma once
// Listening sockets for the test servers: on 127.0.0.1, at a port the system picks.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvel::test {

/// Opens the acceptor on 127.0.0.1 at a free port and starts listening; its local_endpoint() tells
/// the port.
inline void listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  using boost::asio::ip::tcp;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}

}  // namespace quorvel::test
