// Relay frames: the reader must refuse or accept any text without crashing, and whatever it
// reports must be writable back into a frame that is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto message = quorvel::agent::read_relay_message(frame);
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
