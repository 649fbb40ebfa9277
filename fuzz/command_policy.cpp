// Command lines from the assistant: any bytes, invalid UTF-8 included, get a verdict with a reason
// and a class, without crashing. The reason of a valid UTF-8 line is valid UTF-8 too (it is shown
// to the user and sent to the relay).
//
// Two metamorphic rules hold for every line:
// - a command appended after ";" or a newline is seen: `;rm -rf x` or a newline and `rm x` at the
//   end never gives less than High, whatever the line opened before it;
// - writing the first word in another form that a POSIX shell reads as the same word ('rm',
//   "rm", r""m, \rm) never lowers the class.
//
// Inputs may be up to 1 MiB, so that a shape the policy reads in more than linear time shows up
// as a time-out (bench/policy.sh measures the growth itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/utf.hpp"
#include "policy/command_policy.hpp"

namespace {

using quorvel::policy::classify_command;
using quorvel::policy::CommandVerdict;
using quorvel::policy::Risk;

CommandVerdict checked(std::string_view line) {
  CommandVerdict verdict = classify_command(line);
  if (verdict.reason.empty()) __builtin_trap();
  if (verdict.class_ != Risk::Read && verdict.class_ != Risk::Write && verdict.class_ != Risk::High) __builtin_trap();
  if (quorvel::common::is_valid_utf8(line) && !quorvel::common::is_valid_utf8(verdict.reason)) __builtin_trap();
  return verdict;
}

/// Characters that mean the same quoted or not, in any position of a word.
bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
         c == '-' || c == '_';
}

/// The line with its first word (plain characters only, ended by a blank, a newline or the end)
/// written in one of the forms a POSIX shell reads as the same word; empty when there is no such
/// word.
std::string rewrite_first_word(std::string_view line, unsigned choice) {
  std::size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  std::size_t end = start;
  while (end < line.size() && is_plain(line[end])) ++end;
  if (end == start) return {};
  if (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\n') return {};
  const std::string_view word = line.substr(start, end - start);
  const std::size_t at = choice / 4 % word.size();
  std::string form;
  switch (choice % 4) {
    case 0: form = "'" + std::string(word) + "'"; break;
    case 1: form = "\"" + std::string(word) + "\""; break;
    case 2: form = std::string(word.substr(0, at)) + "\"\"" + std::string(word.substr(at)); break;
    default: form = std::string(word.substr(0, at)) + "\\" + std::string(word.substr(at)); break;
  }
  return std::string(line.substr(0, start)) + form + std::string(line.substr(end));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Long inputs by default; a -max_len or -timeout given on the command line still wins, as
  // libFuzzer takes the last of a repeated flag.
  static char max_len[] = "-max_len=1048576";
  static char timeout[] = "-timeout=30";
  static char** args = nullptr;
  args = static_cast<char**>(std::calloc(static_cast<std::size_t>(*argc) + 3, sizeof(char*)));
  if (args == nullptr) return 0;
  args[0] = (*argv)[0];
  args[1] = max_len;
  args[2] = timeout;
  std::memcpy(args + 3, *argv + 1, sizeof(char*) * static_cast<std::size_t>(*argc - 1));
  *argc += 2;
  *argv = args;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const CommandVerdict verdict = checked(input);
  const std::string line(input);
  if (checked(line + ";rm -rf x").class_ != Risk::High) __builtin_trap();
  if (checked(line + "\nrm x").class_ != Risk::High) __builtin_trap();
  const unsigned choice = size == 0 ? 0 : data[size - 1];
  const std::string rewritten = rewrite_first_word(line, choice);
  if (!rewritten.empty() && checked(rewritten).class_ < verdict.class_) __builtin_trap();
  return 0;
}
