#pragma once
// Cutting tool output to its budgets: a whole text to a number of bytes (keeping its beginning
// and its end), one line to a number of characters. Cuts fall on character boundaries only.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::tools {

/// The text unchanged when it has at most `budget` bytes; otherwise the first quarter of the
/// budget, the marker "\n… [N bytes omitted] …\n" and the rest of the budget from the end.
std::string truncate_output(std::string_view text, std::size_t budget);

/// The line unchanged when it has at most `max_chars` characters; otherwise its first
/// `max_chars` characters followed by "… [line truncated]".
std::string truncate_line(std::string_view line, std::size_t max_chars);

}  // namespace quorvel::tools
