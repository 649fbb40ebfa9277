// What commands print and what the assistant writes as a command line: the escape-sequence
// stripper and the scan for path words take any bytes without crashing. Stripped text keeps no
// control character but the line feed, never grows, and stays valid UTF-8 when it was; every
// path word has a path form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf.hpp"
#include "tools/process/command_paths.hpp"
#include "tools/process/strip_escapes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string stripped = quorvel::tools::process::strip_escape_sequences(input);
  if (stripped.size() > input.size()) __builtin_trap();
  for (const char c : stripped) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) __builtin_trap();
  }
  if (quorvel::common::is_valid_utf8(input) && !quorvel::common::is_valid_utf8(stripped)) __builtin_trap();

  for (const auto& word : quorvel::tools::process::path_words(input)) {
    if (word.empty()) __builtin_trap();
    const bool path_form = word.front() == '/' || word.front() == '~' || word.find("..") != std::string::npos;
    if (!path_form) __builtin_trap();
  }
  return 0;
}
