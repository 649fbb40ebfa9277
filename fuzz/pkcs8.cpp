// PKCS#8 documents from the credential store: any bytes are read or refused without crashing, and
// a document that is read gives a key that signs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "agent/device_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = quorvel::agent::DeviceKey::from_pkcs8(std::span(data, size));
  if (key && !key->sign(std::string_view("challenge"))) std::abort();
  return 0;
}
