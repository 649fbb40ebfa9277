// What commands print and what the assistant writes as a command line: the escape-sequence
// stripper and the scan for path words take any bytes without crashing. Stripped text keeps no
// control character but the line feed, never grows, stays valid UTF-8 when it was, and hides no
// more than the cap after an escape string that never ends; the path rule reads the words the
// command policy's POSIX reader reads; a bracket expression that glibc's fnmatch lets match '.'
// is never read as one that cannot.
#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf.hpp"
#include "policy/command_posix.hpp"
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

  // After a lone escape that opens a string no terminator ends, at most the cap is hidden: the
  // input's text (printable ASCII and line feeds only, so nothing else can start or end a
  // sequence) shows again after it.
  if (!input.empty()) {
    const char opener = "]PX^_"[static_cast<unsigned char>(input.front()) % 5];
    std::string text;
    for (const char c : input.substr(1)) {
      const auto byte = static_cast<unsigned char>(c);
      text.push_back(c == '\n' || (byte >= 0x20 && byte < 0x7f) ? c : 'x');
    }
    // Repeated past twice the cap, so that the cap itself is what is tested.
    if (!text.empty()) {
      const std::string unit = text;
      while (text.size() <= 2 * quorvel::tools::process::kEscapeStringCap) text += unit;
    }
    const std::string lone = std::string("\x1b") + opener + text;
    const std::size_t shown = quorvel::tools::process::strip_escape_sequences(lone).size();
    if (shown + quorvel::tools::process::kEscapeStringCap < text.size()) __builtin_trap();
  }

  // The path rule reads what the command policy's POSIX reader reads: it can read the line
  // exactly when the reader can, and every path it names is a word the reader gave (or the
  // part of one after '=', after a glued option, or of one before a pattern).
  const auto words = quorvel::tools::process::path_words(input);
  const auto posix = quorvel::policy::detail::read_posix(input);
  if (words.has_value() == posix.unreadable.has_value()) __builtin_trap();
  if (!words) return 0;
  for (const auto& word : *words) {
    const std::string& path = word.path;
    if (path.empty()) __builtin_trap();
    for (const std::size_t at : word.pattern_at) {
      if (at >= path.size() || (path[at] != '*' && path[at] != '?' && path[at] != '[')) __builtin_trap();
    }
    bool read = false;
    for (const auto& command : posix.commands) {
      for (const auto& posix_word : command.words) read = read || posix_word.text.find(path) != std::string::npos;
      for (const auto& redirection : command.redirections) {
        read = read || redirection.operand.text.find(path) != std::string::npos;
      }
    }
    if (!read) __builtin_trap();
  }

  // A bracket expression after a leading dot, from characters that mean something inside one:
  // whenever fnmatch (POSIX's reading, C locale) lets the component match "..", the path rule
  // must count the word as unknowable.
  constexpr std::string_view kBracketCharacters = "[]:=.!^-+,%az09AZ*?";
  std::string component = ".[";
  for (const char c : input.substr(0, 64)) {
    const bool kept = kBracketCharacters.find(c) != std::string_view::npos;
    component.push_back(kept ? c : kBracketCharacters[static_cast<unsigned char>(c) % kBracketCharacters.size()]);
  }
  if (::fnmatch(component.c_str(), "..", 0) == 0) {
    const std::string whole = component + "/x";
    const auto bracket_words = quorvel::tools::process::path_words("cat " + whole);
    if (!bracket_words) __builtin_trap();
    bool unknowable = false;
    for (const auto& word : *bracket_words) unknowable = unknowable || (word.path == whole && word.unknowable);
    if (!unknowable) __builtin_trap();
  }
  return 0;
}
