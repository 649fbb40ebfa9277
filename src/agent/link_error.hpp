#pragma once
// How one relay session failed.
#include <string>

namespace quorvel::agent {

class LinkError {
 public:
  enum class Kind { WebSocket, Timeout, Closed, Unexpected };

  /// An error of the WebSocket, TLS or network layer, with that layer's text.
  static LinkError websocket(std::string text) { return LinkError(Kind::WebSocket, std::move(text)); }
  static LinkError timeout() { return LinkError(Kind::Timeout, {}); }
  static LinkError closed() { return LinkError(Kind::Closed, {}); }
  static LinkError unexpected() { return LinkError(Kind::Unexpected, {}); }

  Kind kind() const noexcept { return kind_; }
  /// The display text, which also becomes the reason of the Offline status.
  std::string text() const {
    switch (kind_) {
      case Kind::WebSocket: return detail_;
      case Kind::Timeout: return "the relay did not answer in time";
      case Kind::Closed: return "the relay closed the connection";
      case Kind::Unexpected: return "unexpected message from the relay";
    }
    return detail_;
  }

  friend bool operator==(const LinkError&, const LinkError&) = default;

 private:
  LinkError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace quorvel::agent
