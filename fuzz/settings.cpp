// Reads arbitrary text as a settings file and checks that whatever loads is written in a form
// that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/settings.hpp"

using namespace quorvel::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = parse_settings(text);
  if (!settings) return 0;
  auto rendered = render_settings(*settings);
  if (!rendered) std::abort();
  auto again = parse_settings(*rendered);
  if (!again || !(*again == *settings)) std::abort();
  return 0;
}
