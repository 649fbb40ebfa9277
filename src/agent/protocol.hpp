#pragma once
// The relay link's messages and their JSON text: one message per WebSocket text frame, an
// object whose "type" names the kind. The relay's messages are read strictly (a missing,
// duplicated or wrongly typed field makes the frame unreadable); ours are written compactly with
// a fixed key order.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.hpp"
#include "policy/risk.hpp"
#include "tools/tool.hpp"

namespace quorvel::agent {

using nlohmann::json;

/// Why the relay refused the device, in wire order.
enum class RejectReason : std::uint8_t { Unpaired, BadSignature, UnsupportedVersion, ProtocolError };

/// "unpaired", "bad_signature", "unsupported_version" or "protocol_error": the wire word.
std::string_view reject_reason_word(RejectReason reason);
/// "Unpaired", "BadSignature", "UnsupportedVersion" or "ProtocolError": the name logs show.
std::string_view reject_reason_name(RejectReason reason);

// Messages from the relay.

struct Challenge {
  std::string nonce;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Welcome {
  std::string account;
  std::string device_name;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Rejected {
  RejectReason reason = RejectReason::ProtocolError;
  std::string message;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct ToolCall {
  std::uint64_t call_id = 0;
  std::string name;
  /// Any JSON value, null included; passed to the tool unchanged.
  json arguments;
  /// The first key that occurs twice inside one object anywhere in `arguments` (the arguments'
  /// own object or a record nested in it), in frame order. The JSON value keeps only the last of
  /// the two, so dispatch refuses such a call from this.
  std::optional<std::string> duplicate_argument;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct Cancel {
  std::uint64_t call_id = 0;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct ApprovalDecision {
  std::string approval_id;
  bool approved = false;
  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

using RelayMessage = std::variant<Challenge, Welcome, Rejected, ToolCall, Cancel, ApprovalDecision, Ping>;

// Messages to the relay.

struct Hello {
  std::string device_id;
  std::string signature;  // standard base64 of the Ed25519 signature
  std::uint64_t protocol = 0;
  std::string agent_version;
  std::string platform;
  std::vector<tools::ToolDescriptor> tools;
};
struct ToolResultMessage {
  std::uint64_t call_id = 0;
  tools::ToolResult result;
};
struct ApprovalRequestMessage {
  std::string approval_id;
  std::string tool;
  std::string summary;
  policy::Risk risk = policy::Risk::Read;
};
struct ApprovalSettled {
  std::string approval_id;
};
struct Pong {};

using AgentMessage = std::variant<Hello, ToolResultMessage, ApprovalRequestMessage, ApprovalSettled, Pong>;

/// The deepest nesting of arrays and objects a relay frame may have (the frame's own object is 1).
inline constexpr int kMaxFrameDepth = 128;

/// Reads one frame's text. On failure the error is the reader's message, ending in
/// " at line {} column {}"; parts of it copied from the frame are cut short and made valid UTF-8.
Expected<RelayMessage, std::string> read_relay_message(std::string_view frame);

namespace detail {
/// The same, always through the JSON library: read_relay_message takes a faster road for plain
/// frames, and tests check that the two agree.
Expected<RelayMessage, std::string> read_relay_message_with_library(std::string_view frame);
}  // namespace detail

/// Reads one frame's text; an unreadable frame gives nothing and logs the warning
/// "ignoring an unreadable frame" with the reader's message.
std::optional<RelayMessage> decode_relay_message(std::string_view frame);

/// The text of one frame: compact JSON, keys in the message's fixed order. Never fails: text that
/// is not valid UTF-8 is written with U+FFFD in place of each ill-formed sequence.
std::string encode_agent_message(const AgentMessage& message);

}  // namespace quorvel::agent
