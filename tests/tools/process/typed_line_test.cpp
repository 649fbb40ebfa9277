/*
 * Drives three parsers of typed input with local case tables, reporting a failing case by its name
 * or text. TypedLine is fed a sequence of sends through last_submitted, and only the lines the
 * final send submits are compared, so earlier sends build pending text, open quotes or
 * uncertainty. Separate tables check whether shell text still needs more input and how a session's
 * kind follows from its command's first word.
 */
#include "tools/process/typed_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/process/session_kind.hpp"

namespace quorvel::tools::process {
namespace {

// One call to TypedLine::feed: the text, whether Enter follows it, and the keys passed with it.
// newline defaults to true, so a bare string is a whole typed line.
struct Send {
  std::string text;
  bool newline = true;
  std::vector<Key> keys = {};
};

// uncertain marks a submitted line whose exact content cannot be known, as after history,
// completion or cursor keys, or a control byte typed as text.
struct Line {
  std::string line;
  bool uncertain = false;
  friend bool operator==(const Line&, const Line&) = default;
};

// Prints the line quoted and escaped, so failures show control bytes and line feeds.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << testing::PrintToString(line.line) << (line.uncertain ? " (uncertain)" : "");
}

// Feeds the sends in order; the lines submitted by the last one.
std::vector<Line> last_submitted(const std::vector<Send>& sends) {
  TypedLine typed;
  std::vector<Line> lines;
  for (const Send& send : sends) {
    // Cleared before every send, so the result holds only the last send's submissions; a last send
    // that submits nothing gives an empty vector.
    lines.clear();
    for (auto& submitted : typed.feed(send.text, send.newline, send.keys)) {
      lines.push_back({submitted.line, submitted.uncertain});
    }
  }
  return lines;
}

TEST(TypedLine, SubmittedLinesHoldEverythingTypedSinceTheLastCompleteLine) {
  struct Case {
    const char* name;
    std::vector<Send> sends;
    std::vector<Line> expected;
  };
  // A carriage return in the text submits like Enter, so "ls\rrm x" without newline submits "ls"
  // and leaves "rm x" pending. An open quote, a trailing backslash or a here-document keeps the
  // line pending, and the pieces are joined with line feeds: "echo 'a" then "b'; rm x" submit
  // "echo 'a\nb'; rm x".
  const std::vector<Case> cases = {
      {"plain line", {{"ls -l"}}, {{"ls -l"}}},
      {"typed in pieces", {{"r", false}, {"m -rf ~"}}, {{"rm -rf ~"}}},
      {"pieces then enter key", {{"r", false}, {"m x", false}, {"", false, {Key::Enter}}}, {{"rm x"}}},
      {"nothing submitted", {{"rm x", false}}, {}},
      {"line feeds inside the text", {{"ls\nrm x", true}}, {{"ls"}, {"rm x"}}},
      {"carriage return inside the text", {{"ls\rrm x", false}}, {{"ls"}}},
      {"backspace edits the pending line", {{"catx", false, {Key::Backspace}}, {" f"}}, {{"cat f"}}},
      {"ctrl_c abandons the pending line", {{"rm -rf ~", false, {Key::CtrlC}}, {"ls"}}, {{"ls"}}},
      {"history key", {{"", false, {Key::Up}}, {"", false, {Key::Enter}}}, {{"", true}}},
      {"completion key", {{"ca", false, {Key::Tab}}, {" x"}}, {{"ca x", true}}},
      {"cursor movement", {{"ls x", false, {Key::Left}}, {"; rm y"}}, {{"ls x; rm y", true}}},
      {"control character typed as text", {{"ls\x15rm x"}}, {{"ls\x15rm x", true}}},
      {"open single quote continues", {{"echo 'a"}, {"b'; rm x"}}, {{"echo 'a\nb'; rm x"}}},
      {"backslash continuation", {{"r\\"}, {"m -rf ~"}}, {{"r\\\nm -rf ~"}}},
      {"here-document until its end line", {{"cat <<EOF"}, {"body"}, {"EOF"}}, {{"cat <<EOF\nbody\nEOF"}}},
      {"complete line starts afresh", {{"echo 'a'"}, {"ls"}}, {{"ls"}}},
      {"uncertainty ends with the line", {{"", false, {Key::Up, Key::Enter}}, {"ls"}}, {{"ls"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(last_submitted(c.sends), c.expected) << c.name;
  }
}

// A # starts a comment only at the start of a word, so the quote in "it's" after " # " is ignored,
// while "a#'b" opens a quote. A here-string (<<<) needs no end line, and <<- accepts a
// tab-indented end line.
TEST(LeavesCommandOpen, FollowsPosixQuotingAndContinuations) {
  struct Case {
    const char* text;
    bool open;
  };
  const std::vector<Case> cases = {
      {"ls -l", false},
      {"echo 'a", true},
      {"echo \"a\\\"", true},
      {"echo \"a\\\"\"", false},
      {"echo $'it\\'s", true},
      {"echo $'it\\'s'", false},
      {"echo a\\", true},
      {"echo a\\\\", false},
      {"echo $(date", true},
      {"echo `date", true},
      {"( cd x", true},
      {"{ ls", true},
      {"{ ls; }", false},
      {"cat <<EOF", true},
      {"cat <<EOF\nx\nEOF", false},
      {"cat <<-'END'\n\tx\n\tEND", false},
      {"cat <<<word", false},
      {"echo a # it's a comment", false},
      {"echo a#'b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leaves_command_open(c.text), c.open) << testing::PrintToString(std::string(c.text));
  }
}

// An empty command is an interactive shell. The kind comes from the stem of the first word,
// regardless of case, of a directory in either slash style and of one final .exe:
// "C:\\Tools\\Python.EXE -i" is a REPL, but "python.exe.bak" keeps the stem "python.exe" and is
// another program.
TEST(SessionKind, FromTheFileStemOfTheFirstWord) {
  struct Case {
    const char* command;
    SessionKind kind;
  };
  const std::vector<Case> cases = {
      {"", SessionKind::InteractiveShell},
      {"python", SessionKind::ShellOrRepl},
      {"R --vanilla", SessionKind::ShellOrRepl},
      {"r", SessionKind::ShellOrRepl},
      {"Python3.exe", SessionKind::ShellOrRepl},
      {"sqlite3 db.sqlite", SessionKind::ShellOrRepl},
      {"C:\\Tools\\Python.EXE -i", SessionKind::ShellOrRepl},
      {"..\\bin\\node.exe app.js", SessionKind::ShellOrRepl},
      {"/usr/bin/bash --norc", SessionKind::ShellOrRepl},
      {"pwsh.exe -NoExit", SessionKind::ShellOrRepl},
      {"dash", SessionKind::ShellOrRepl},
      {"npx vite", SessionKind::OtherProgram},
      {"npm run dev", SessionKind::OtherProgram},
      {"./server", SessionKind::OtherProgram},
      {"bin/..", SessionKind::OtherProgram},
      {"python.exe.bak", SessionKind::OtherProgram},
      {".bashrc", SessionKind::OtherProgram},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_kind_of(c.command), c.kind) << c.command;
  }
}

}  // namespace
}  // namespace quorvel::tools::process
