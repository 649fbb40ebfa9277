// Command lines from the assistant: any bytes, invalid UTF-8 included, get a verdict with a reason
// and a class, without crashing. The reason of a valid UTF-8 line is valid UTF-8 too (it is shown
// to the user and sent to the relay).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf.hpp"
#include "policy/command_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvel::policy::Risk;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const quorvel::policy::CommandVerdict verdict = quorvel::policy::classify_command(line);
  if (verdict.reason.empty()) __builtin_trap();
  if (verdict.class_ != Risk::Read && verdict.class_ != Risk::Write && verdict.class_ != Risk::High) __builtin_trap();
  if (quorvel::common::is_valid_utf8(line) && !quorvel::common::is_valid_utf8(verdict.reason)) __builtin_trap();
  return 0;
}
