#pragma once
// What an interactive shell session has been typed but not yet run.
//
// A shell runs a command line when it is submitted (CR or LF), not when its pieces are typed, so
// classifying each send on its own would let a command be typed in harmless-looking pieces
// ("r", then "m -rf ~" and Enter). The session keeps the pending line; every send that submits a
// line has the whole line classified. A submitted line that leaves a quote, a here-document, a
// backslash continuation or a bracket open does not end the command (the shell reads on), so it
// stays pending and is classified again with what follows. Keys and control characters whose
// effect on the line cannot be followed here (history and completion keys, cursor movement,
// escape sequences, line-editing control characters) make the line uncertain, and an uncertain
// line is high risk when it is submitted.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/process/keys.hpp"

namespace quorvel::tools::process {

class TypedLine {
 public:
  /// One command line the shell will read when a send is written.
  struct Submitted {
    std::string line;        // everything typed since the last complete line, this part included
    bool uncertain = false;  // edited in ways this model cannot follow
  };

  /// Applies one send (its text, the Enter that `newline` adds, then its keys) and returns the
  /// lines it submits. The object then describes the state after the send.
  std::vector<Submitted> feed(std::string_view text, bool newline, std::span<const Key> keys);

  const std::string& pending() const noexcept { return pending_; }
  bool uncertain() const noexcept { return uncertain_; }
  /// Text went to the terminal while the shell was not reading it: what the shell reads next
  /// cannot be followed, so the pending line becomes uncertain.
  void mark_uncertain() noexcept { uncertain_ = true; }

 private:
  void submit(std::vector<Submitted>& out);
  void clear();

  std::string pending_;
  bool uncertain_ = false;
};

/// Whether a POSIX shell reading `text` as one command would wait for more input: an open quote
/// ('…', "…", $'…', `…`), a here-document without its end line, a trailing backslash, or an open
/// $(…), (…) or {…}. Errs towards "open".
bool leaves_command_open(std::string_view text);

}  // namespace quorvel::tools::process
