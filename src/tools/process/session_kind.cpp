#include "tools/process/session_kind.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/utf.hpp"
#include "platform/find_in_path.hpp"
#include "policy/command_posix.hpp"

namespace quorvel::tools::process {

namespace {

using policy::detail::PosixWord;

// The shells and REPLs of the catalogue, plus the POSIX shells a Linux system has under other
// names (dash, ksh, mksh, csh, tcsh) and the interactive interpreters it lacks (Python's other
// prompts, Debian's nodejs, Perl, which runs what is typed at its end, Tcl, the Lisps, OCaml,
// Erlang and Elixir, the JVM's, debuggers with their own shell escape): typing into any of them
// runs code.
constexpr std::string_view kShellsAndRepls[] = {
    "r",        "sh",       "py",        "cmd",       "zsh",        "bun",     "irb",     "php",      "lua",
    "pwsh",     "bash",     "fish",      "node",      "deno",       "ruby",    "ghci",    "psql",     "mysql",
    "julia",    "python",   "python3",   "sqlite3",   "powershell", "dash",    "ksh",     "mksh",     "csh",
    "tcsh",     "ash",      "yash",      "elvish",    "nu",         "xonsh",   "ipython", "ipython3", "bpython",
    "bpython3", "ptpython", "ptpython3", "ptipython", "ptipython3", "jupyter", "pypy",    "pypy3",    "python2",
    "nodejs",   "perl",     "tclsh",     "wish",      "guile",      "racket",  "sbcl",    "clisp",    "ocaml",
    "utop",     "erl",      "iex",       "scala",     "jshell",     "kotlinc", "gdb",     "lldb",     "mongosh",
};

// A program that runs the program named after its own options: how its options are read. Short
// options are single letters that may be bundled (`-cl`); a letter that takes a value takes the
// rest of the word or the next word. Long options take a value after '=' or, when listed as
// taking one, the next word. `operands` words stand between the options and the program
// (timeout's duration). `assignments`: NAME=value words may follow the options (env). An option
// not listed means the program word cannot be told.
struct Wrapper {
  std::string_view name;
  std::string_view flags;   // short options without a value
  std::string_view valued;  // short options with a value
  std::span<const std::string_view> long_flags;
  std::span<const std::string_view> long_valued;
  int operands = 0;
  bool assignments = false;
  bool numeric_option = false;  // `-5` is an option (nice's old form)
};

constexpr std::string_view kEnvLong[] = {"ignore-environment", "null", "debug"};
constexpr std::string_view kEnvLongValued[] = {"unset", "chdir"};
constexpr std::string_view kNiceLongValued[] = {"adjustment"};
constexpr std::string_view kStdbufLongValued[] = {"input", "output", "error"};
constexpr std::string_view kTimeoutLong[] = {"foreground", "preserve-status", "verbose"};
constexpr std::string_view kTimeoutLongValued[] = {"signal", "kill-after"};
constexpr std::string_view kSetsidLong[] = {"ctty", "fork", "wait"};
constexpr std::string_view kTimeLong[] = {"portability", "verbose", "quiet", "append"};
constexpr std::string_view kTimeLongValued[] = {"format", "output"};
constexpr std::string_view kIoniceLongValued[] = {"class", "classdata"};

// env -S (a string split into words) and the like are left out on purpose: its program word
// cannot be told here.
constexpr std::array<Wrapper, 11> kWrappers = {{
    {"env", "i0v", "uC", kEnvLong, kEnvLongValued, 0, true, false},
    {"exec", "cl", "a", {}, {}, 0, false, false},
    {"command", "pvV", "", {}, {}, 0, false, false},
    {"builtin", "", "", {}, {}, 0, false, false},
    {"nohup", "", "", {}, {}, 0, false, false},
    {"nice", "", "n", {}, kNiceLongValued, 0, false, true},
    {"stdbuf", "", "ioe", {}, kStdbufLongValued, 0, false, false},
    {"timeout", "vfp", "sk", kTimeoutLong, kTimeoutLongValued, 1, false, false},
    {"setsid", "cfw", "", kSetsidLong, {}, 0, false, false},
    {"time", "pvqa", "fo", kTimeLong, kTimeLongValued, 0, false, false},
    {"ionice", "t", "cn", {}, kIoniceLongValued, 0, false, false},
}};

// Programs that run a program named among their arguments, with options not followed here
// (`sudo -u x python3`, `strace -f node`, `xargs python3`), and the shell's own words that run a
// command string or a file of commands (`eval 'python3 -q'`, `. ./start`): the program word
// cannot be told.
constexpr std::string_view kRunners[] = {
    "sudo",        "doas",  "su",        "runuser",  "setpriv",  "chroot", "unshare", "nsenter", "strace",  "ltrace",
    "xargs",       "flock", "script",    "rlwrap",   "unbuffer", "watch",  "busybox", "chrt",    "taskset", "firejail",
    "systemd-run", "sg",    "catchsegv", "valgrind", "eval",     "source", ".",       "trap",    "fc",
};

bool is_runner(std::string_view name) {
  return std::find(std::begin(kRunners), std::end(kRunners), name) != std::end(kRunners);
}

// The first word of the command as written, split at Unicode White_Space.
std::string_view first_word(std::string_view command) {
  std::size_t at = 0;
  while (at < command.size()) {
    const common::Utf8Step step = common::decode_utf8_step(command, at);
    if (step.valid && common::is_white_space(step.scalar)) break;
    at += step.length;
  }
  return command.substr(0, at);
}

// The final path component of `word`, '/' and (when `backslash`) '\' separating.
std::string_view base_name(std::string_view word, bool backslash) {
  const std::size_t cut = word.find_last_of(backslash ? "/\\" : "/");
  return cut == std::string_view::npos ? word : word.substr(cut + 1);
}

// Whether a program name is a known shell or REPL: its file stem (up to the last dot, unless the
// only dot is the first character), lower-cased.
bool names_shell_or_repl(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  std::string lower(stem);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(std::begin(kShellsAndRepls), std::end(kShellsAndRepls), lower) != std::end(kShellsAndRepls);
}

// Whether an argument is a shell's or REPL's own name, lower-cased ("python3", "node"), not a
// file named after one ("python.txt").
bool names_shell_or_repl_exactly(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(std::begin(kShellsAndRepls), std::end(kShellsAndRepls), lower) != std::end(kShellsAndRepls);
}

// A word whose text is not what the program receives: it expands a variable, a pattern or braces.
bool expands(const PosixWord& word) {
  return word.parameter || word.special_parameter || word.braces || !word.pattern_at.empty();
}

const Wrapper* wrapper_named(std::string_view name) {
  for (const Wrapper& wrapper : kWrappers) {
    if (wrapper.name == name) return &wrapper;
  }
  return nullptr;
}

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Passes the wrapper's options and operands from `at`; nothing when one is not known.
std::optional<std::size_t> skip_wrapper_options(const Wrapper& wrapper, std::span<const PosixWord> words,
                                                std::size_t at) {
  while (at < words.size()) {
    const PosixWord& word = words[at];
    if (expands(word)) return std::nullopt;
    const std::string_view text = word.text;
    if (wrapper.name == "env" && text == "-") {  // env's old spelling of -i
      ++at;
      continue;
    }
    if (text == "--") {
      ++at;
      break;
    }
    if (text.size() < 2 || text[0] != '-') break;
    if (text.starts_with("--")) {
      const std::string_view option = text.substr(2);
      const std::size_t equals = option.find('=');
      const std::string_view name = option.substr(0, equals);
      if (equals != std::string_view::npos && listed(wrapper.long_valued, name)) {
        ++at;
      } else if (equals == std::string_view::npos && listed(wrapper.long_valued, name)) {
        at += 2;
      } else if (equals == std::string_view::npos && listed(wrapper.long_flags, name)) {
        ++at;
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (wrapper.numeric_option &&
        std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      ++at;
      continue;
    }
    // A bundle of short options; a valued one takes the rest of the word or the next word.
    bool next_is_value = false;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (wrapper.flags.find(text[i]) != std::string_view::npos) continue;
      if (wrapper.valued.find(text[i]) == std::string_view::npos) return std::nullopt;
      next_is_value = i + 1 == text.size();
      break;
    }
    at += next_is_value ? 2 : 1;
  }
  for (int i = 0; i < wrapper.operands; ++i) {
    if (at >= words.size() || expands(words[at])) return std::nullopt;
    ++at;
  }
  if (wrapper.assignments) {
    while (at < words.size() && words[at].text.find('=') != std::string::npos) {
      if (expands(words[at])) return std::nullopt;
      ++at;
    }
  }
  return at;
}

// The program one simple command runs: its name, nothing when the command runs none (only
// assignments or redirections), or `cannot_tell`.
enum class Program { None, Named, CannotTell };
Program program_of(std::span<const PosixWord> words, std::string& name) {
  std::size_t at = 0;
  while (at < words.size() && words[at].assignment) ++at;
  for (;;) {
    if (at >= words.size()) return Program::None;
    const PosixWord& word = words[at];
    if (expands(word) || word.text.empty()) return Program::CannotTell;
    const std::string_view text = word.text;
    // A compound command's words ({ … }, if, while, …) hold other commands: not followed here.
    if (text == "!") {
      ++at;
      continue;
    }
    if (text == "{" || text == "if" || text == "while" || text == "until" || text == "for" || text == "case" ||
        text == "select" || text == "function" || text == "[[" || text == "coproc") {
      return Program::CannotTell;
    }
    const std::string_view base = base_name(text, false);
    if (is_runner(base)) return Program::CannotTell;
    if (const Wrapper* wrapper = wrapper_named(base)) {
      const auto next = skip_wrapper_options(*wrapper, words, at + 1);
      if (!next) return Program::CannotTell;
      if (*next >= words.size()) {
        name = text;  // the wrapper on its own
        return Program::Named;
      }
      at = *next;
      continue;
    }
    name = text;
    return Program::Named;
  }
}

// The program file a word names, as the system finds it: a word with a '/' from the session's
// folder, a bare name through PATH; then every link followed. None when it is not found.
std::optional<std::filesystem::path> resolve_program(std::string_view word, const ProgramPlace& place) {
  std::optional<std::filesystem::path> found;
  if (word.find('/') != std::string_view::npos) {
    found = place.folder / std::filesystem::path(word);
  } else {
    found = platform::find_in_path(word, place.path_value);
  }
  if (!found) return std::nullopt;
  std::error_code error;
  auto canonical = std::filesystem::canonical(*found, error);
  if (error) return std::nullopt;
  return canonical;
}

// Whether the program a simple command runs is a shell or REPL, or cannot be told: by its name as
// written, and (with a place to look from) by the file the name leads to, links followed
// (`./tool` a link to python3, `py` a link to busybox).
bool runs_shell_or_repl(std::string_view word, const ProgramPlace& place) {
  if (names_shell_or_repl(base_name(word, false))) return true;
  if (place.folder.empty()) return false;
  const auto file = resolve_program(word, place);
  if (!file) return false;
  const std::string target = file->filename().string();
  return names_shell_or_repl(target) || is_runner(target);
}

}  // namespace

SessionKind session_kind_of(std::string_view command, const ProgramPlace& place) {
  if (command.empty()) return SessionKind::InteractiveShell;
  // The first word as written: a Windows-style path to a REPL still names it.
  if (names_shell_or_repl(base_name(first_word(command), true))) return SessionKind::ShellOrRepl;
  const policy::detail::PosixLine line = policy::detail::read_posix(command);
  if (line.unreadable) return SessionKind::ShellOrRepl;
  bool any = false;
  for (const auto& simple : line.commands) {
    std::string name;
    switch (program_of(simple.words, name)) {
      case Program::None: continue;
      case Program::CannotTell: return SessionKind::ShellOrRepl;
      case Program::Named: break;
    }
    any = true;
    if (runs_shell_or_repl(name, place)) return SessionKind::ShellOrRepl;
    // A program that runs another (`uv run python`, `npx node`, `bundle exec irb`): an argument
    // that is exactly a shell's or REPL's name may be the program that reads the terminal.
    for (const PosixWord& word : simple.words) {
      if (names_shell_or_repl_exactly(base_name(word.text, false))) return SessionKind::ShellOrRepl;
    }
  }
  // A line that runs no program at all cannot be told either.
  return any ? SessionKind::OtherProgram : SessionKind::ShellOrRepl;
}

}  // namespace quorvel::tools::process
