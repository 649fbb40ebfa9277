#pragma once
// The shell syntax the command policy understands: quoting, output redirections, segments and
// tokens.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.hpp"

namespace quorvel::policy::detail {

/// How a line is read. The shells that may run it disagree on two points, so the policy reads
/// every line both ways and keeps the riskier verdict.
enum class Reading {
  /// As PowerShell and cmd read it: a backslash is an ordinary character and every Unicode
  /// white-space character separates words.
  Plain,
  /// As POSIX shells read it: outside single quotes a backslash quotes the next character (so
  /// \" opens nothing), and only space, tab and line feed separate words.
  Posix,
};

/// Reasons shared by both readings of a line.
inline constexpr std::string_view kCommandSubstitution = "uses command substitution";
inline constexpr std::string_view kUnclosedQuote = "has an unclosed quote";
inline constexpr std::string_view kUncheckableSyntax = "uses shell syntax that Quorvel cannot check";

using common::ascii_lower;

/// The length of the white-space character at `offset` in this reading, or 0 when there is none.
std::size_t white_space_length(std::string_view text, std::size_t offset, Reading reading);

/// What PowerShell would run or reveal in the line while reading its arguments, as a reason, or
/// nothing: typographic quote characters (PowerShell closes a string at them), a parenthesised
/// pipeline, "@(" outside single quotes, and "env:" drive paths and $env: variables.
std::optional<std::string_view> powershell_hazard(std::string_view line);

/// True when the line sends output to a file: a ">" or ">>" outside quotes whose target is not
/// nul, $null or /dev/null (an empty target included), or a ">&" whose word is not a stream
/// number or "-".
bool redirects_to_file(std::string_view line, Reading reading);

/// A redirection target that discards output: nul, $null or /dev/null, in any letter case.
bool is_null_device(std::string_view word);

/// The word after ">&" that duplicates or closes a stream (digits, or "-") rather than naming a
/// file.
bool is_stream_word(std::string_view word);

/// The line cut into segments, outside quotes, at line feed, carriage return, ";", "&&", "||",
/// "|" and a single "&". A single "&" at the start of a segment (the PowerShell call operator) is
/// dropped, and one right after ">" stays as part of the redirection. Blank segments are dropped.
std::vector<std::string_view> split_segments(std::string_view line, Reading reading);

/// What the scans above find in a line, with its quoting read once.
struct LineScan {
  /// A quoted stretch is still open at the end of the line.
  bool unclosed_quote = false;
  bool redirects_to_file = false;
  /// Empty when the line redirects to a file (the verdict is known then).
  std::vector<std::string_view> segments;
};
LineScan scan_line(std::string_view line, Reading reading);

/// A segment's tokens: white space outside quotes separates them, the quote characters are
/// removed and empty tokens dropped. Escaping backslashes stay in the tokens (see remove_escapes).
std::vector<std::string> split_tokens(std::string_view segment, Reading reading);

/// A token as a POSIX shell passes it on: each backslash is dropped and the character after it
/// kept.
std::string remove_escapes(std::string_view token);

}  // namespace quorvel::policy::detail
