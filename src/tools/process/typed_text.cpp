#include "tools/process/typed_text.hpp"

namespace quorvel::tools::process {

namespace {

// A character that can be part of a file or variable name here: letters, digits, '_', '-', and
// every byte of a multi-byte UTF-8 character. Anything else (space, quote, bracket, operator,
// separator) ends a word, so what follows it starts a new one.
bool is_name_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         byte >= 0x80;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Words that change the folder later names are read from, to places no name in the text shows:
// a shell's bare `cd` goes home and `cd -` back, an editor's `:cd` goes home too.
constexpr std::string_view kFolderChanges[] = {"cd", "lcd", "tcd", "chdir", "pushd", "popd"};

bool changes_folder(std::string_view word) {
  for (const std::string_view change : kFolderChanges) {
    if (word == change) return true;
  }
  return false;
}

}  // namespace

bool text_may_leave_folder(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool word_start = i == 0 || !is_name_char(text[i - 1]);
    if (word_start && is_name_char(c)) {
      std::size_t end = i;
      while (end < text.size() && is_name_char(text[end])) ++end;
      if (changes_folder(text.substr(i, end - i))) return true;
    }
    switch (c) {
      case '!':
        // A shell escape (a pager's `!cmd`, an editor's `:!cmd`) runs a command that can build
        // any name from pieces (`printf`, `tr`, `sed`); only `!=` is plainly none.
        if (i + 1 >= text.size() || text[i + 1] != '=') return true;
        break;
      case '.':
        // `..` with no name character before or after it: `../x`, `'..'`, `a/..`, `...`.
        if (i + 1 < text.size() && text[i + 1] == '.' && word_start &&
            (i + 2 >= text.size() || !is_name_char(text[i + 2]))) {
          return true;
        }
        break;
      case '/':
      case '\\':
        // A separator that starts a word is an absolute path (`/etc/x`, `"/x"`, `C:\x`); one
        // after a dot (`./x`) is not.
        if (word_start && (i == 0 || text[i - 1] != '.')) return true;
        break;
      case '~':
        if (word_start) return true;
        break;
      case '$':
        // `$NAME`, `${…}`, `$(…)`, `$1`, PowerShell's `$env:NAME`: anything but a lone dollar.
        if (i + 1 < text.size() && (is_name_char(text[i + 1]) || text[i + 1] == '{' || text[i + 1] == '(')) {
          return true;
        }
        break;
      case '%': {
        // `%NAME%`, as cmd and Windows programs expand it.
        std::size_t j = i + 1;
        if (j >= text.size() || !is_name_start(text[j])) break;
        while (j < text.size() && (is_name_char(text[j]) || text[j] == '(' || text[j] == ')')) ++j;
        if (j < text.size() && text[j] == '%') return true;
        break;
      }
      default: break;
    }
  }
  return false;
}

}  // namespace quorvel::tools::process
