// Relay frames: the reader must refuse or accept any text without crashing, and whatever it
// reports must be writable back into a frame that is valid JSON. Its fast road for plain frames
// must give exactly what the JSON library's road gives: the same message or the same error, and
// values of the same types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/protocol.hpp"

namespace {

using nlohmann::json;

/// Equal values with equal types all the way down (json's own == takes 1 and 1u as equal).
bool same(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool same(const quorvel::Expected<quorvel::agent::RelayMessage, std::string>& a,
          const quorvel::Expected<quorvel::agent::RelayMessage, std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if (!(*a == *b)) return false;
  const auto* call = std::get_if<quorvel::agent::ToolCall>(&*a);
  return call == nullptr || same(call->arguments, std::get<quorvel::agent::ToolCall>(*b).arguments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto message = quorvel::agent::read_relay_message(frame);
  if (!same(message, quorvel::agent::detail::read_relay_message_with_library(frame))) std::abort();
  std::string text;
  if (message) {
    if (const auto* call = std::get_if<quorvel::agent::ToolCall>(&*message)) {
      quorvel::tools::ToolResult result;
      result.structured = call->arguments;
      text = quorvel::agent::encode_agent_message(quorvel::agent::ToolResultMessage{call->call_id, result});
    }
  } else {
    text = quorvel::agent::encode_agent_message(quorvel::agent::ApprovalSettled{message.error()});
  }
  // The raw bytes as text of a message: never a throw, always valid JSON.
  const std::string echoed = quorvel::agent::encode_agent_message(quorvel::agent::ApprovalSettled{std::string(frame)});
  if (!nlohmann::json::accept(echoed) || (!text.empty() && !nlohmann::json::accept(text))) std::abort();
  return 0;
}
