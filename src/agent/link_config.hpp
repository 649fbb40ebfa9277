#pragma once
// What the link is started with: the relay, the device's identity, the tools and their context,
// the approval broker, and the link's durations and trust (which tests change through here).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/device_key.hpp"
#include "agent/relay_socket.hpp"
#include "common/url.hpp"
#include "tools/tool.hpp"

namespace quorvel::agent {

class Approvals;

/// The protocol version the hello names (its agent version and platform: common/product.hpp).
inline constexpr std::uint64_t kProtocolVersion = 1;

/// At most this many tool calls of one session run at once; the others wait for a slot.
inline constexpr std::size_t kCallSlots = 8;
/// Room in a session's outgoing queue, in messages.
inline constexpr std::size_t kOutgoingQueueSize = 64;

/// Every duration of the link. The program uses the defaults; tests scale them down.
/// (The approval deadline belongs to the approval broker and is set where the broker is made.)
struct LinkTimings {
  using Duration = std::chrono::steady_clock::duration;

  /// Limit of each handshake step: connecting (resolution, TCP, TLS, upgrade together), the
  /// wait for challenge, the wait for welcome.
  Duration handshake_step = std::chrono::seconds(20);
  /// Online, a session with no traffic in either direction for this long has failed.
  Duration idle_limit = std::chrono::seconds(75);
  /// The first wait after a failed session, doubled after each further failure up to the maximum.
  Duration backoff_base = std::chrono::seconds(1);
  Duration backoff_max = std::chrono::seconds(60);
  /// A session that lasted this long resets the back-off to its base.
  Duration long_session = std::chrono::seconds(30);

  /// Every duration multiplied by `factor` (at least one nanosecond each).
  LinkTimings scaled(double factor) const {
    const auto scale = [factor](Duration d) {
      const auto scaled = Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) * factor));
      return scaled.count() > 0 ? scaled : Duration(1);
    };
    return {scale(handshake_step), scale(idle_limit), scale(backoff_base), scale(backoff_max), scale(long_session)};
  }
};

/// The link's read-only input, shared by all its sessions and call tasks.
struct LinkConfig {
  /// The relay's base address, from the settings.
  common::Url relay;
  /// The paired device's id.
  std::string device_id;
  DeviceKey device_key;
  std::shared_ptr<const tools::ToolRegistry> registry;
  /// The hello's tool list, in registry order.
  std::vector<tools::ToolDescriptor> tools;
  /// The approval broker, also the Approver of `context`.
  std::shared_ptr<Approvals> approvals;
  /// Lent to every tool handler.
  tools::ToolContext context;

  // The rest keeps its defaults in the program.
  LinkTimings timings;
  /// Which roots TLS trusts: the built-in ones, plus any a test adds.
  TlsTrust trust;
  /// Where the back-off's jitter byte comes from; empty means the crypto library's generator.
  std::function<std::uint8_t()> random_byte;
};

}  // namespace quorvel::agent
