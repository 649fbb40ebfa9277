#pragma once
// Text typed into a session whose program is not an interactive shell (a REPL, a pager, an
// editor). It is not shell syntax, yet it can still reach outside the workspace: `!cat ../x`
// in a pager runs a shell command, `:e ~/.ssh/config` opens a file by name,
// `open('../secret')` reads one. The words cannot be parsed for every program, so the text is
// scanned for anything that could name a place outside the working folder, and such text counts
// as outside: asking when unsure is the right side to err on.
#include <string_view>

namespace quorvel::tools::process {

/// Whether `text` holds something that can name a place outside the working folder: `..` as a
/// path component (between separators, quotes, spaces or punctuation), an absolute path (a '/'
/// or '\' that starts a word), a '~' that starts a word, a `$` variable (`$NAME`, `${…}`,
/// `$(…)`, `$env:NAME`) or a `%NAME%` variable, a word that changes the folder (`cd`, `:cd`,
/// `pushd`, `chdir`) or a `!` shell escape (but `!=`). Linear in the text's length.
bool text_may_leave_folder(std::string_view text);

}  // namespace quorvel::tools::process
