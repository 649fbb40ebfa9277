// Reads arbitrary text as the relay's answers to the pairing start and poll requests.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)quorvel::agent::decode_start_response(body);
  (void)quorvel::agent::decode_poll_response(body);
  return 0;
}
