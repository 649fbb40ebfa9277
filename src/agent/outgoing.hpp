#pragma once
// The sending side of a relay session's outgoing message queue: what call tasks, the approval
// broker and the session itself queue agent messages through. The session implements it.
#include <boost/asio/awaitable.hpp>

#include "agent/protocol.hpp"

namespace quorvel::agent {

namespace asio = boost::asio;

class OutgoingSender {
 public:
  virtual ~OutgoingSender() = default;
  /// Sends or queues the message, waiting for room; false when the session's queue has closed
  /// (the message is dropped). A cancelled wait queues nothing.
  virtual asio::awaitable<bool> send(AgentMessage message) = 0;
};

}  // namespace quorvel::agent
