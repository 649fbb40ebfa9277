#pragma once
// A command line read as a POSIX shell (dash, bash) reads it: quoting, escapes, line
// continuations, comments, here-documents, redirections and leading assignments, so that the
// policy judges the words the shell will actually run. Anything the shells read differently from
// each other, or that runs code while the line is expanded, is not read further: the reader says
// why instead.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::policy::detail {

/// One word after quote removal, as the shell passes it on before it expands parameters and
/// file-name patterns, with what those expansions will touch.
struct PosixWord {
  std::string text;
  /// An unquoted NAME=value word: an assignment when it comes before the program.
  bool assignment = false;
  /// Where in `text` the unquoted pattern characters (*, ? and [) stand: the shell expands the
  /// word as a file-name pattern. Quoted ones are plain characters and are not listed.
  std::vector<std::size_t> pattern_at;
  /// An unquoted brace holding a comma or a dot: bash expands `{a,b}` and `{a..b}` into other
  /// words.
  bool braces = false;
  /// The word expands a named variable ($NAME, ${NAME}, ${#NAME}) outside single quotes.
  bool parameter = false;
  /// The word expands a special parameter ($?, $1, $@, $$ and the like), which `sh -c` leaves
  /// empty or short.
  bool special_parameter = false;
  /// Where in `text` quoted characters that mean something inside a bracket expression
  /// (] [ ! ^ - : = . and the backslash) stand after an unquoted '[': the shells take them as
  /// plain characters there, so the bracket cannot be read from the text alone.
  std::vector<std::size_t> quoted_in_bracket;
};

/// One redirection: its operator (">", ">>", ">|", ">&", "<", "<&", "<>", "<<", "<<-", "<<<")
/// and its operand (with an empty text when the operand is missing).
struct PosixRedirection {
  std::string op;
  PosixWord operand;
};

/// One simple command: its words in order (assignments, program, arguments) and its
/// redirections, wherever they stood.
struct PosixCommand {
  std::vector<PosixWord> words;
  std::vector<PosixRedirection> redirections;
};

struct PosixLine {
  std::vector<PosixCommand> commands;
  /// Set when the line holds something the reader does not follow (command substitution hidden
  /// by a line continuation, an unclosed quote, subshells, shell-specific quoting): the reason
  /// the line needs approval. The commands are then incomplete.
  std::optional<std::string_view> unreadable;
};

/// Reads the line. Linear in the line's length.
PosixLine read_posix(std::string_view line);

}  // namespace quorvel::policy::detail
