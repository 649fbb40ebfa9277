#pragma once
// What the link tells the desktop about itself, on a latest-value channel, and the shutdown flag
// the desktop stops it with.
#include <cstdint>
#include <string>

#include "common/latest_value.hpp"

namespace quorvel::agent {

struct LinkStatus {
  enum class Kind : std::uint8_t { Connecting, Online, Offline, Rejected, UpdateRequired };

  Kind kind = Kind::Connecting;
  std::string account;      // Online: from the relay's welcome
  std::string device_name;  // Online: from the relay's welcome
  std::string reason;       // Offline: the display text of the session's failure

  static LinkStatus connecting() { return {}; }
  static LinkStatus online(std::string account, std::string device_name) {
    return {Kind::Online, std::move(account), std::move(device_name), {}};
  }
  static LinkStatus offline(std::string reason) { return {Kind::Offline, {}, {}, std::move(reason)}; }
  /// The relay refused the device (not paired, bad signature, protocol error); final.
  static LinkStatus rejected() { return {Kind::Rejected, {}, {}, {}}; }
  /// The relay no longer speaks this program's protocol version; final.
  static LinkStatus update_required() { return {Kind::UpdateRequired, {}, {}, {}}; }

  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

using LinkStatusChannel = common::LatestValue<LinkStatus>;
using LinkStatusSender = LinkStatusChannel::Sender;
using LinkStatusReceiver = LinkStatusChannel::Receiver;

/// The desktop sets it to true to stop the link; any change, or its sender going away, stops it.
using ShutdownChannel = common::LatestValue<bool>;
using ShutdownSender = ShutdownChannel::Sender;
using ShutdownReceiver = ShutdownChannel::Receiver;

}  // namespace quorvel::agent
