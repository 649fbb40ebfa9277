/*
 * Tests the command classifier through tables of lines and the verdicts (reason, risk) expected
 * for them. classify_command judges a whole line, optionally for a given CommandShell, and
 * detail::judge_segment judges one segment. git_invocations lists each git command with its -C
 * folders, and detail::read_posix splits a line into commands, words and redirections the way sh
 * does. expect_verdicts runs any of these judges over a Case table. One test checks read_posix
 * against a real /bin/sh by turning each program into a function that logs its words, and the last
 * test covers the lower-level segment and token splitters.
 */
#include "policy/command_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_posix.hpp"
#include "policy/command_segment.hpp"
#include "policy/command_syntax.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::policy {
namespace {

// One table row: a command line and the risk and reason its verdict must carry.
struct Case {
  std::string line;
  Risk risk;
  std::string reason;
};

// judge is any callable taking the line. The expected CommandVerdict is built reason first, then
// risk, and the line is streamed into the failure message so a failing row can be found.
void expect_verdicts(const std::vector<Case>& cases, auto&& judge) {
  for (const Case& c : cases) {
    EXPECT_EQ(judge(c.line), (CommandVerdict{c.reason, c.risk})) << "line: " << c.line;
  }
}

// Short names for the three risk levels keep each table row on one line.
constexpr Risk kRead = Risk::Read;
constexpr Risk kWrite = Risk::Write;
constexpr Risk kHigh = Risk::High;

// Whole lines. A line whose every segment only reads is "read-only command"; the segment's own
// class-0 reason shows only in the segment table below.
TEST(ClassifyCommand, Lines) {
  // Across segments the riskiest one decides, and among equally risky ones the earlier reason
  // stays. `cat x; rm y; curl z` has a High rm and a High curl and reports rm, and `make && cargo
  // build`, both Write, reports make. Output sent to nul, $NULL or /dev/null stays read-only,
  // while any other target, even a missing one as in `echo hi >`, is High.
  expect_verdicts(
      {
          // Whole-line checks.
          {"", kRead, "empty command"},
          {" \t\u00a0\n ", kRead, "empty command"},
          {"echo $(whoami)", kHigh, "uses command substitution"},
          {"diff <(ls a) <(ls b)", kHigh, "uses command substitution"},
          {"echo `id`", kHigh, "uses command substitution"},
          {"powershell -enc SQBFAFgA", kHigh, "runs an encoded PowerShell command"},
          {"PWSH.exe -EncodedCommandXYZ abc", kHigh, "runs an encoded PowerShell command"},
          {"node -e 1", kWrite, "`node` is a development tool that works on the project"},
          {"iex $script", kHigh, "evaluates dynamically built code"},
          {"Get-Content x | Invoke-Expression", kHigh, "evaluates dynamically built code"},

          // Redirections.
          {"echo hi > out.txt", kHigh, "redirects output to a file"},
          {"echo hi >> out.txt", kHigh, "redirects output to a file"},
          {"echo hi >", kHigh, "redirects output to a file"},
          {"echo hi >; ls", kHigh, "redirects output to a file"},
          {"dir > nul", kRead, "read-only command"},
          {"ls >$NULL", kRead, "read-only command"},
          {"ls 2>/dev/null", kRead, "read-only command"},
          {"cargo build 2>&1 | tail", kWrite, "`cargo` is a development tool that works on the project"},
          {"echo \"a > b\"", kRead, "read-only command"},
          {"echo 'a > b'", kRead, "read-only command"},
          {"cat x <> y", kHigh, "redirects output to a file"},
          {"ls >nul\u00a0x", kHigh, "redirects output to a file"},  // sh writes the file "nul\u00a0x"
          {"ls >nul\r ls", kHigh, "redirects output to a file"},

          // Segments and their combination.
          {"cat a.txt | sort", kRead, "read-only command"},
          {"npm test && git push", kHigh, "`git push` publishes commits to a remote"},
          {"make && cargo build", kWrite, "`make` is a development tool that works on the project"},
          {"cat x; rm y; curl z", kHigh, "`rm` deletes files"},
          {"ls || rm x", kHigh, "`rm` deletes files"},
          {"ls & rm x", kHigh, "`rm` deletes files"},
          {"ls\nrm x", kHigh, "`rm` deletes files"},
          {"ls\rrm x", kHigh, "`rm` deletes files"},
          {"echo \"a; rm x\" 'b | rm y'", kRead, "read-only command"},
          {";", kRead, "read-only command"},
          {"& \"C:\\Program Files\\Tool\\tool.exe\" --run", kHigh, "`tool` is not a recognised command"},

          // Program names.
          {"FOO=1 BAR=2 make", kWrite, "`make` is a development tool that works on the project"},
          // A POSIX shell runs C:ToolsGit.EXE, which is no known program.
          {"C:\\Tools\\Git.EXE status", kHigh, "`C:ToolsGit.EXE` is not a recognised command"},
          {"\"rm\" -rf build", kHigh, "`rm` deletes files"},
          {"'Remove-Item' x", kHigh, "`remove-item` deletes files"},
          {"/usr/bin/RM x", kHigh, "`rm` deletes files"},
          {"tool.ps1", kHigh, "`tool` is not a recognised command"},
          {"tools/", kHigh, "`` is not a recognised command"},
          {"frobnicate --all", kHigh, "`frobnicate` is not a recognised command"},
          {"-rf", kHigh, "`-rf` is not a recognised command"},
          {"\"get-childitem env:\"", kHigh, "`get-childitem env:` can reveal secrets in environment variables"},
          {"Get-ChildItem env:", kHigh, "can reveal secrets in environment variables"},
          {"\xff\xfe x", kHigh, "`\xff\xfe` is not a recognised command"},

          // Version queries, as the programs themselves take them.
          {"rm --version", kRead, "read-only command"},
          {"rm -r x --version", kHigh, "`rm` deletes files"},
          {"node -v", kRead, "read-only command"},
          {"git --version", kRead, "read-only command"},
          {"python -v", kWrite, "`python` is a development tool that works on the project"},
          {"make version", kWrite, "`make` is a development tool that works on the project"},
          {"sudo -v", kHigh, "`sudo` starts programs outside Quorvel's control"},

          // One row per risky category.
          {"del /q x", kHigh, "`del` deletes files"},
          {"curl https://example.com", kHigh, "`curl` uses the network"},
          {"uvx ruff", kHigh, "`uvx` downloads and runs a package"},
          {"taskkill /im x.exe", kHigh, "`taskkill` stops processes"},
          {"shutdown /r", kHigh, "`shutdown` shuts down or restarts the computer"},
          {"netsh advfirewall reset", kHigh, "`netsh` changes system configuration"},
          {"sudo ls", kHigh, "`sudo` starts programs outside Quorvel's control"},
          {"printenv", kHigh, "`printenv` can reveal secrets in environment variables"},
          {"bash -c ls", kHigh, "`bash` starts a nested shell"},

          // find.
          {"find . -name '*.o'", kRead, "read-only command"},
          {"find . -name '*.o' -delete", kHigh, "`find` deletes or runs commands"},
          {"find . -exec rm {} +", kHigh, "`find` deletes or runs commands"},

          // git, as a whole line.
          {"git -C repo log", kRead, "read-only command"},
          {"git", kRead, "read-only command"},
          {"git Status", kHigh, "`git Status` is not a recognised git command"},
          {"git branch -D old", kHigh, "`git branch` deletes or overwrites branches"},
          {"git branch -l -D old", kHigh, "`git branch` deletes or overwrites branches"},
      },
      [](const std::string& line) { return classify_command(line); });
}

// A known shell reads the line its own way only; an unknown one keeps the riskier reading.
TEST(ClassifyCommand, ByTheShellThatRunsTheLine) {
  // Each lambda pins one shell, so the same text can be judged under each reading.
  const auto powershell = [](const std::string& line) { return classify_command(line, CommandShell::PowerShellOrCmd); };
  const auto posix = [](const std::string& line) { return classify_command(line, CommandShell::Posix); };
  const auto unknown = [](const std::string& line) { return classify_command(line, CommandShell::Unknown); };
  // In the PowerShell reading a pipe into Select-String stays read-only, while Invoke-Expression
  // at the end of a pipe and the env: drive are refused.
  expect_verdicts(
      {
          {"Write-Output hi", kRead, "read-only command"},
          {"Get-ChildItem -Recurse", kRead, "read-only command"},
          {"Get-Content a.txt", kRead, "read-only command"},
          {"Get-ChildItem env:", kHigh, "can reveal secrets in environment variables"},
          {"Get-Content x | Invoke-Expression", kHigh, "evaluates dynamically built code"},
          {"Write-Output $(whoami)", kHigh, "uses command substitution"},
          {"Remove-Item x", kHigh, "`remove-item` deletes files"},
          {"Get-Content a.txt > b.txt", kHigh, "redirects output to a file"},
          {"Get-ChildItem -Recurse | Select-String needle", kRead, "read-only command"},
      },
      powershell);
  // Under Posix names are case-sensitive, so `HEAD` is not a known program. In `echo \" ; rm x`
  // the backslash escapes the quote, leaving `;` to split off rm.
  expect_verdicts(
      {
          {"HEAD x", kHigh, "`HEAD` is not a recognised command"},
          {"Write-Output hi", kHigh, "`Write-Output` is not a recognised command"},
          {"cat a.txt | sort", kRead, "read-only command"},
          {"echo \\\" ; rm x", kHigh, "`rm` deletes files"},
          // PowerShell's own hazards mean nothing to sh.
          {"echo \u201cx\u201d", kRead, "read-only command"},
      },
      posix);
  // Under Unknown the same `echo \" ; rm x` is refused as an unclosed quote, the reading in which
  // \" opens a string; `Write-Output` is still unrecognised, as under Posix.
  expect_verdicts(
      {
          {"HEAD x", kHigh, "`HEAD` is not a recognised command"},
          {"Write-Output hi", kHigh, "`Write-Output` is not a recognised command"},
          {"echo \\\" ; rm x", kHigh, "has an unclosed quote"},
      },
      unknown);
}

// The git commands of a line and where they work, as each reading finds them.
TEST(GitInvocations, FindsEveryGitCommandAndItsFolders) {
  using Found = std::vector<GitInvocation>;
  EXPECT_EQ(git_invocations("git -C repo status"), (Found{{{"repo"}, "status"}}));
  // Each found command carries its -C folders in order and its subcommand; -c k=v is passed over,
  // and the git after the pipe is found with no folder.
  EXPECT_EQ(git_invocations("cat x && git -C a -c k=v -C b log -p | git diff", CommandShell::Posix),
            (Found{{{"a", "b"}, "log"}, {{}, "diff"}}));
  EXPECT_EQ(git_invocations("/usr/bin/git --no-pager show", CommandShell::Posix), (Found{{{}, "show"}}));
  EXPECT_EQ(git_invocations("GIT.EXE status", CommandShell::PowerShellOrCmd), (Found{{{}, "status"}}));
  // GIT.EXE counts as git only under PowerShellOrCmd; under Posix it names some other program and
  // nothing is found.
  EXPECT_EQ(git_invocations("GIT.EXE status", CommandShell::Posix), Found{});
  // `git --version` counts, with version as its subcommand, but `./git` and `gitk` are not git.
  EXPECT_EQ(git_invocations("git --version; ./git status; gitk", CommandShell::Posix), (Found{{{}, "version"}}));
  // A trailing -C with no operand adds no folder and leaves the subcommand empty.
  EXPECT_EQ(git_invocations("git -C"), (Found{{{}, ""}}));
}

// The hardening cases: commands that the plain rules would let pass as read-only.
TEST(ClassifyCommand, HardenedCases) {
  // The escaping rows turn on which quotes a reading closes. In `echo \\" ; rm -rf ~ ; "` the
  // doubled backslash is one literal backslash, so the quote after it opens a string running to
  // the last quote. rm sits inside that string, and the line stays read-only. In the git rows an
  // attached -O value stays read-only for diff but is refused for grep, even bundled as -nOvim.
  expect_verdicts(
      {
          // 1. Backslash-escaped quotes open nothing in POSIX shells, while PowerShell still ends
          // a double-quoted string at \".
          {"cat x \\\" ; rm -rf ~ ; echo \\\"", kHigh, "`rm` deletes files"},
          {"cat x \\' ; rm -rf ~ ; echo \\'", kHigh, "`rm` deletes files"},
          {"echo \"a\\\" ; rm -rf ~ ; echo \"", kHigh, "`rm` deletes files"},
          {"echo \\\\\" ; rm -rf ~ ; \"", kRead, "read-only command"},
          {"echo 'it\\' ; ls", kRead, "read-only command"},
          {"cat x \\\" > out \\\"", kHigh, "redirects output to a file"},
          {"find . \\-delete", kHigh, "`find` deletes or runs commands"},

          // 2. Version queries only for known programs, in their own forms, never path-qualified.
          {"./run.sh --version", kHigh, "`run.sh` is not a recognised command"},
          {"sh version", kHigh, "`sh` starts a nested shell"},
          {"npx version", kHigh, "`npx` downloads and runs a package"},
          {"rm version", kHigh, "`rm` deletes files"},
          {"/tmp/rm --version", kHigh, "`rm` deletes files"},
          {"frobnicate --version", kHigh, "`frobnicate` is not a recognised command"},

          // 3. git options that run programs or write files.
          {"git -c core.pager=sh log", kHigh, "`git -c` can run other programs"},
          {"git --config-env=core.pager=EVIL log", kHigh, "`git --config-env` can run other programs"},
          {"git --config-env core.pager=EVIL log", kHigh, "`git --config-env` can run other programs"},
          {"git --exec-path=/tmp/x status", kHigh, "`git --exec-path` can run other programs"},
          {"git -C repo -c alias.x=!sh x", kHigh, "`git -c` can run other programs"},
          {"git diff --output=/tmp/x", kHigh, "`git diff` writes files"},
          {"git log -p --output /tmp/x", kHigh, "`git log` writes files"},
          {"git grep -O foo", kHigh, "`git grep` runs other programs"},
          {"git grep -nOvim foo", kHigh, "`git grep` runs other programs"},
          {"git grep --open-files-in-pager=vim foo", kHigh, "`git grep` runs other programs"},
          {"git grep --open=vim foo", kHigh, "`git grep` runs other programs"},
          {"git show --ext-diff HEAD", kHigh, "`git show` runs other programs"},
          {"git diff -Oorder.txt --no-ext-diff --output-indicator-new=+", kRead, "read-only command"},

          // 4. Variables set for the program.
          {"GIT_CONFIG_COUNT=1 git log", kHigh, "sets environment variables for `git`"},
          {"LD_PRELOAD=evil.so cat x", kHigh, "sets environment variables for `cat`"},
          {"LESSOPEN='|sh %s' less x", kHigh, "sets environment variables for `less`"},
          {"A=1 rm --version", kHigh, "sets environment variables for `rm`"},
          {"A=1 rm x", kHigh, "`rm` deletes files"},
          {"CC=clang make", kWrite, "`make` is a development tool that works on the project"},
          {"PATH=.; ls", kHigh, "sets shell variables"},
          {"PROMPT_COMMAND='rm -rf ~'", kHigh, "sets shell variables"},

          // 5. Read-only programs with writing or executing options.
          {"sort -o out.txt in.txt", kHigh, "`sort` writes files"},
          {"sort -uo out.txt in.txt", kHigh, "`sort` writes files"},
          {"sort --output=out.txt in.txt", kHigh, "`sort` writes files"},
          {"sort --out=out.txt in.txt", kHigh, "`sort` writes files"},
          {"sort --compress-program=sh in.txt", kHigh, "`sort` runs other programs"},
          {"sort -rn -k2 in.txt", kRead, "read-only command"},
          {"uniq in.txt out.txt", kHigh, "`uniq` writes files"},
          {"uniq -c -- in.txt out.txt", kHigh, "`uniq` writes files"},
          {"uniq -f 1 -w 3 in.txt", kRead, "read-only command"},
          {"find . -fprint out", kHigh, "`find` writes files"},
          {"find . -fprint0 out", kHigh, "`find` writes files"},
          {"find . -fprintf out %p", kHigh, "`find` writes files"},
          {"find . -fls out", kHigh, "`find` writes files"},
          {"find . -okdir rm {} +", kHigh, "`find` deletes or runs commands"},
          {"tree -o out.txt", kHigh, "`tree` writes files"},
          {"tree -L 2 -R", kHigh, "`tree` writes files"},
          {"rg --pre ./convert foo", kHigh, "`rg` runs other programs"},
          {"rg --pre-glob '*.pdf' foo", kRead, "read-only command"},
          {"less '+!rm -rf ~' x", kHigh, "`less` runs other programs"},
          {"less +G x", kRead, "read-only command"},
          {"less -o log.txt x", kHigh, "`less` writes files"},
          {"less --LOG-FILE=log.txt x", kHigh, "`less` writes files"},
          {"file -C -m magic", kHigh, "`file` writes files"},

          // 6. >& duplicates a stream only for digits or -.
          {"ls >&file", kHigh, "redirects output to a file"},
          {"ls >& out.txt", kHigh, "redirects output to a file"},
          {"ls 2>&1x", kHigh, "redirects output to a file"},
          {"ls >&", kHigh, "redirects output to a file"},
          {"ls 2>&1 >&- 3>&2|sort", kRead, "read-only command"},

          // 7. git table errors.
          {"git tag -a v1 -m release", kWrite, "`git tag` changes the local repository"},
          {"git tag -l 'v*'", kRead, "read-only command"},
          {"git reflog expire --expire=now --all", kHigh, "`git reflog` rewrites repository data"},
          {"git reflog delete HEAD@{1}", kHigh, "`git reflog` rewrites repository data"},
          {"git remote add show https://example.com/r.git", kHigh, "`git remote` is not a recognised git command"},
          {"git remote -v show origin", kRead, "read-only command"},
          {"git stash drop list", kHigh, "`git stash` discards stashed changes"},
          {"git stash push -m list", kWrite, "`git stash` changes the local repository"},
          {"git stash -m list", kWrite, "`git stash` changes the local repository"},
          {"git branch -df old", kHigh, "`git branch` deletes or overwrites branches"},
          {"git branch --del old", kHigh, "`git branch` deletes or overwrites branches"},
          {"git checkout -qf main", kHigh, "`git checkout` can discard uncommitted changes"},
          {"git reset --har", kHigh, "`git reset` discards uncommitted changes"},
          {"git restore src/main.cpp", kHigh, "`git restore` can discard uncommitted changes"},
          {"git restore --staged --worktree x", kHigh, "`git restore` can discard uncommitted changes"},
          {"git restore --staged x", kWrite, "`git restore` changes the local repository"},

          // 8. fc re-runs history.
          {"fc -s", kHigh, "`fc` re-runs commands from the shell history"},

          // White space that only some shells split words at.
          {"cat\u00a0./evil.sh", kHigh, "`evil.sh` is not a recognised command"},
          {"find . -name x\u00a0-delete", kHigh, "`find` deletes or runs commands"},
      },
      [](const std::string& line) { return classify_command(line); });
}

// Lines that a POSIX shell, or PowerShell, runs differently from how they look: each row was
// run in dash, bash or git in a scratch folder to see what it does.
TEST(ClassifyCommand, ReadAsTheShellReadsThem) {
  // The program is found as sh finds it: in `<x/cat rm -rf y` the path ending in cat is the
  // redirection's operand, and rm is judged. A known name counts bare or under a system program
  // folder only, so `/opt/bin/cat` and `/usr/bin/../../tmp/cat` are unknown while
  // `/usr/local/bin/rg` reads. A here-document body is skipped as text, so the unclosed quotes
  // inside `cat <<'ls'` open nothing, and the rm between the two documents is found.
  expect_verdicts(
      {
          // The program is the first word that is neither an assignment nor a redirection or its
          // operand.
          {"A=/x/cat rm -rf y", kHigh, "`rm` deletes files"},
          {"A=x\\cat rm -rf y", kHigh, "`rm` deletes files"},
          {"<x/cat rm -rf y", kHigh, "`rm` deletes files"},
          {"2<x/cat rm -rf y", kHigh, "`rm` deletes files"},
          {"<<<x/cat rm -rf y", kHigh, "`rm` deletes files"},
          {"<<x/cat rm -rf y", kHigh, "`rm` deletes files"},

          // A POSIX shell runs the unescaped word.
          {"r\\m -rf x", kHigh, "`m` is not a recognised command"},
          {"'r'm -rf x", kHigh, "`rm` deletes files"},
          {"r\"\"m -rf x", kHigh, "`rm` deletes files"},
          {"rm\\cat -rf x", kHigh, "`rmcat` is not a recognised command"},
          {"c\\at x", kHigh, "`at` is not a recognised command"},

          // Only a bare name or a system program folder names the known program, case-sensitively.
          {"./x/cat y", kHigh, "`cat` is not a recognised command"},
          {"tools/grep foo", kHigh, "`grep` is not a recognised command"},
          {"/opt/bin/cat y", kHigh, "`cat` is not a recognised command"},
          {"/usr/bin/../../tmp/cat y", kHigh, "`cat` is not a recognised command"},
          {"HEAD x", kHigh, "`HEAD` is not a recognised command"},
          {"/usr/bin/cat x; /bin/ls; /usr/local/bin/rg y; /sbin/stat z", kRead, "read-only command"},

          // Line structure: comments, here-documents, $'...', line continuations, CR.
          {"ls # it's\nrm -rf x\n# that's all", kHigh, "`rm` deletes files"},
          {"ls # it's", kHigh, "has an unclosed quote"},
          {"cat <<'ls'\ncat \"\nls\nrm -rf x\ncat <<'ls'\ncat \"\nls", kHigh, "`rm` deletes files"},
          {"cat <<-ls\n\tcat it's\n\tls\nrm -rf x\ncat <<-ls\n\tcat that's\n\tls", kHigh, "`rm` deletes files"},
          {"echo $'\\''\nrm -rf x\necho '", kHigh, "uses shell syntax that Quorvel cannot check"},
          {"echo $\"x\"", kHigh, "uses shell syntax that Quorvel cannot check"},
          {"echo \"$\\\n(rm -rf x)\"", kHigh, "uses command substitution"},
          {"echo ${x:-'} ; rm -rf y ; echo '}", kHigh, "uses shell syntax that Quorvel cannot check"},
          {"r\\\nm -rf x", kHigh, "`` is not a recognised command"},
          {"cat a\r\ncat b", kRead, "read-only command"},
          {"cat a\rrm -rf b", kHigh, "`rm` deletes files"},
          {"echo \"unclosed", kHigh, "has an unclosed quote"},

          // git branch: a listing option never hides a name or a changing option.
          {"git branch -v newb", kWrite, "`git branch` changes the local repository"},
          {"git branch -vv newb", kWrite, "`git branch` changes the local repository"},
          {"git branch -l -m old new", kWrite, "`git branch` changes the local repository"},
          {"git branch -a -c old new", kWrite, "`git branch` changes the local repository"},
          {"git branch -r -u origin/x", kWrite, "`git branch` changes the local repository"},
          {"git branch -v --set-upstream-to=origin/x", kWrite, "`git branch` changes the local repository"},
          {"git branch --list --unset-upstream", kWrite, "`git branch` changes the local repository"},
          {"git branch -vv --edit-description", kWrite, "`git branch` changes the local repository"},
          {"git branch -l -C old new", kHigh, "`git branch` deletes or overwrites branches"},
          {"git branch -a -v", kRead, "read-only command"},

          // git on another repository runs what that repository's configuration names.
          {"git --git-dir=sub.git log", kHigh,
           "`git --git-dir` can run programs named in another repository's configuration"},
          {"git --work-tree . status", kHigh,
           "`git --work-tree` can run programs named in another repository's configuration"},
          {"GIT_DIR=sub.git git log", kHigh, "`GIT_DIR` can run programs named in another repository's configuration"},
          {"GIT_DIR=sub.git git commit -m x", kHigh,
           "`GIT_DIR` can run programs named in another repository's configuration"},

          // Programs that run programs.
          {"less -k keys x", kHigh, "`less` runs other programs"},
          {"less -Nkkeys x", kHigh, "`less` runs other programs"},
          {"less --lesskey-src=keys x", kHigh, "`less` runs other programs"},
          {"less --lesskey-file keys x", kHigh, "`less` runs other programs"},
          {"rg --hostname-bin=./h foo", kHigh, "`rg` runs other programs"},
          {"npm exec cowsay", kHigh, "`npm` downloads and runs a package"},
          {"npm x cowsay", kHigh, "`npm` downloads and runs a package"},
          {"pnpm dlx cowsay", kHigh, "`pnpm` downloads and runs a package"},
          {"pnpm exec cowsay", kHigh, "`pnpm` downloads and runs a package"},
          {"yarn dlx cowsay", kHigh, "`yarn` downloads and runs a package"},
          {"bun x cowsay", kHigh, "`bun` downloads and runs a package"},
          {"uv --quiet tool run ruff", kHigh, "`uv` downloads and runs a package"},
          {"pipx run cowsay", kHigh, "`pipx` downloads and runs a package"},
          {"uv tool list", kWrite, "`uv` is a development tool that works on the project"},

          // PowerShell's argument mode.
          {"echo (Remove-Item x)", kHigh, "uses command substitution"},
          {"Write-Output @(Remove-Item x)", kHigh, "uses command substitution"},
          {"echo \"x\u201d ; Remove-Item y ; echo \u201cz\"", kHigh,
           "uses typographic quotes, which PowerShell reads as quotes"},
          {"echo '\u2019 ; Remove-Item y ; echo \u2018'", kHigh,
           "uses typographic quotes, which PowerShell reads as quotes"},
          {"Get-Content env:API_KEY", kHigh, "can reveal secrets in environment variables"},
          {"gci 'Env:\\'", kHigh, "can reveal secrets in environment variables"},
          {"echo \"$env:API_KEY\"", kHigh, "can reveal secrets in environment variables"},
          {"echo ${Env:API_KEY}", kHigh, "can reveal secrets in environment variables"},
          {"echo 'a (b) @(c)'", kRead, "read-only command"},
          {"git commit -m \"fix (x)\"", kWrite, "`git commit` changes the local repository"},

          // Setting the clock or the host name.
          {"date -s 10:00", kHigh, "`date` changes system configuration"},
          {"date --set=tomorrow", kHigh, "`date` changes system configuration"},
          {"date 0101120025", kHigh, "`date` changes system configuration"},
          {"date -- 0101120025", kHigh, "`date` changes system configuration"},
          {"date -u -d @0 +%F; date /t", kRead, "read-only command"},
          {"hostname evil", kHigh, "`hostname` changes system configuration"},
          {"hostname -F /tmp/name", kHigh, "`hostname` changes system configuration"},
          {"hostname -s; hostname -I", kRead, "read-only command"},
      },
      [](const std::string& line) { return classify_command(line); });
}

// One segment on its own: the class-0 reasons that a whole line never shows, and a row per rule
// of the git table.
TEST(JudgeSegment, ReasonsAndGitRules) {
  // Here the class-0 reasons show, such as "`cat` only reads", which a whole line reports as
  // read-only command. `C:\Tools\Git.EXE status` is git status as a lone segment, while the Lines
  // table reports the same text as unrecognised, the POSIX reading having dropped its backslashes.
  // git remote and git config pass only in their listing and querying forms; set-url or setting a
  // value is unrecognised.
  expect_verdicts(
      {
          {"\"\"", kRead, "empty command"},
          {"cat a.txt", kRead, "`cat` only reads"},
          {"find . -name x", kRead, "`find` only reads"},
          {"rm --version", kRead, "`rm` version query"},
          {"git", kRead, "`git` without a subcommand"},
          {"git -C repo --git-dir .git -p", kRead, "`git` without a subcommand"},
          {"C:\\Tools\\Git.EXE status", kRead, "`git status` only reads"},

          {"git log --oneline", kRead, "`git log` only reads"},
          {"git reflog", kRead, "`git reflog` only reads"},
          {"git tag", kRead, "`git tag` only reads"},
          {"git tag -v v1", kRead, "`git tag` only reads"},
          {"git tag v1", kWrite, "`git tag` changes the local repository"},
          {"git branch", kRead, "`git branch` only reads"},
          {"git branch -vv", kRead, "`git branch` only reads"},
          {"git branch -M main", kHigh, "`git branch` deletes or overwrites branches"},
          {"git branch feature", kWrite, "`git branch` changes the local repository"},
          {"git stash list", kRead, "`git stash` only reads"},
          {"git stash clear", kHigh, "`git stash` discards stashed changes"},
          {"git stash", kWrite, "`git stash` changes the local repository"},
          {"git reset --hard HEAD", kHigh, "`git reset` discards uncommitted changes"},
          {"git reset HEAD~1", kWrite, "`git reset` changes the local repository"},
          {"git checkout -- x", kHigh, "`git checkout` can discard uncommitted changes"},
          {"git checkout .", kHigh, "`git checkout` can discard uncommitted changes"},
          {"git checkout main", kWrite, "`git checkout` changes the local repository"},
          {"git remote", kRead, "`git remote` only reads"},
          {"git remote get-url origin", kRead, "`git remote` only reads"},
          {"git remote set-url origin x", kHigh, "`git remote` is not a recognised git command"},
          {"git config --get user.name", kRead, "`git config` only reads"},
          {"git config user.name x", kHigh, "`git config` is not a recognised git command"},
          {"git commit -m x", kWrite, "`git commit` changes the local repository"},
          {"git push origin main", kHigh, "`git push` publishes commits to a remote"},
          {"git clean -fdx", kHigh, "`git clean` deletes untracked files"},
          {"git filter-repo --path x", kHigh, "`git filter-repo` rewrites repository data"},
          {"git frobnicate", kHigh, "`git frobnicate` is not a recognised git command"},
      },
      [](const std::string& segment) { return detail::judge_segment(segment); });
}

// What the POSIX reader hands on: each simple command's words ("@" marks an assignment, "|"
// separates words) and its redirections in brackets, commands joined by " ; "; or "!" and why it
// stopped.
TEST(PosixReader, ReadsTheWordsTheShellRuns) {
  // render builds the compact form described above. The descriptor number is not part of op, so
  // `2>/dev/null` shows as [>/dev/null] and `3<&0` as [<&0].
  const auto render = [](const detail::PosixLine& line) {
    // An unreadable line shows only its reason after !, and its commands are not rendered.
    if (line.unreadable) return "!" + std::string(*line.unreadable);
    std::string out;
    for (const detail::PosixCommand& command : line.commands) {
      if (!out.empty()) out += " ; ";
      std::string words;
      for (const detail::PosixWord& word : command.words) {
        if (!words.empty()) words += "|";
        // The @ marks any word in assignment form, even after the program, as @b=2 in a row below;
        // a quoted or escaped = as in 'c'=3 or d\=4 gives none.
        words += (word.assignment ? "@" : "") + word.text;
      }
      out += words;
      for (const detail::PosixRedirection& redirection : command.redirections) {
        out += " [" + redirection.op + redirection.operand.text + "]";
      }
    }
    return out;
  };
  // A named row: the line, and its reading as render shows it.
  struct Row {
    std::string name;
    std::string line;
    std::string read;
  };
  // The here-document rows show the body skipped up to its delimiter, or to the end when none
  // comes, so the rm in `cat <<EOF` followed by `rm -rf x` is no command. A backslash before a
  // newline is dropped before words form: r, backslash-newline, m reads as rm, and & split the
  // same way rejoins as &&. A bare carriage return stays inside the word.
  const std::vector<Row> rows = {
      {"quoting and escapes", "A=1 B=x/y 2>/dev/null rm 'x y' \"z\\\"\" a\\ b",
       "@A=1|@B=x/y|rm|x y|z\"|a b [>/dev/null]"},
      {"assignments only before the program", "a=1 ls b=2 'c'=3 d\\=4", "@a=1|ls|@b=2|c=3|d=4"},
      {"operators and a comment", "ls;cat x&&wc||sort|head # it's ; rm\nwc", "ls ; cat|x ; wc ; sort ; head ; wc"},
      {"a # inside a word", "echo a#b", "echo|a#b"},
      {"redirection operands", "<in <<<s >>out 2>&1 >|f <>g cat 3<&0",
       "cat [<in] [<<<s] [>>out] [>&1] [>|f] [<>g] [<&0]"},
      {"missing operand", "ls >", "ls [>]"},
      {"here-documents", "cat <<A <<-'B'; ls\nit's\nA\n\tquote \"\n\tB\nwc", "cat [<<A] [<<-B] ; ls ; wc"},
      {"here-document to the end", "cat <<EOF\nrm -rf x", "cat [<<EOF]"},
      {"here-document after a quoted newline", "cat <<E 'a\nb'\nrm\nE\nls", "cat|a\nb [<<E] ; ls"},
      {"continuations", "r\\\nm x &\\\n& l\\\ns", "rm|x ; ls"},
      {"carriage return is part of a word", "ls\r x", "ls\r|x"},
      {"simple parameters", "echo ${HOME} $x \"$y\" $", "echo|${HOME}|$x|$y|$"},
      {"ANSI-C quoting", "echo $'a'", "!uses shell syntax that Quorvel cannot check"},
      {"translated string", "echo $\"a\"", "!uses shell syntax that Quorvel cannot check"},
      {"subshell", "(rm x)", "!uses shell syntax that Quorvel cannot check"},
      {"parameter with a default", "echo ${x:-y}", "!uses shell syntax that Quorvel cannot check"},
      {"continued substitution", "echo $\\\n(id)", "!uses command substitution"},
      {"backquote inside double quotes", "echo \"`id`\"", "!uses command substitution"},
      {"unclosed single quote", "echo 'a", "!has an unclosed quote"},
      {"unclosed double quote", "echo \"a\\\"", "!has an unclosed quote"},
      {"continued here-document line", "cat <<EOF\nx\\\nEOF\n", "!uses shell syntax that Quorvel cannot check"},
      {"literal here-document keeps the backslash", "cat <<\\EOF\nx\\\nEOF\nls", "cat [<<EOF] ; ls"},
  };
  // Each row is compared in its rendered form, with the row name in the failure message.
  for (const Row& row : rows) EXPECT_EQ(render(detail::read_posix(row.line)), row.read) << row.name;
}

// What the reader tells of a word's expansions: where its unquoted pattern characters stand,
// a brace list, a named variable, a special parameter.
TEST(PosixReader, MarksTheExpansionsOfEachWord) {
  const auto marks = [](const detail::PosixWord& word) {
    std::string out = word.text + ":";
    for (const std::size_t at : word.pattern_at) out += std::to_string(at);
    if (word.braces) out += "B";
    if (word.parameter) out += "N";
    if (word.special_parameter) out += "S";
    return out;
  };
  struct Row {
    std::string line;
    std::vector<std::string> words;  // the first command's words, then its redirection operands
  };
  const std::vector<Row> rows = {
      {"cat .?/x '.*' \\* \"[a]\" ./*.t[xy]", {"cat:", ".?/x:1", ".*:", "*:", "[a]:", "./*.t[xy]:25"}},
      {"ls {a,b} {} x{..}y '{a,b}'", {"ls:", "{a,b}:B", "{}:", "x{..}y:B", "{a,b}:"}},
      {"cat $PWD/.. \"${OLDPWD}\"/x '$HOME' \\$HOME $#x ${1} $",
       {"cat:", "$PWD/..:N", "${OLDPWD}/x:N", "$HOME:", "$HOME:", "$#x:S", "${1}:S", "$:"}},
      {"wc < $HOME/*", {"wc:", "$HOME/*:6N"}},
  };
  for (const Row& row : rows) {
    const detail::PosixLine line = detail::read_posix(row.line);
    // The reader must succeed first, so that front() below is reached only for a readable line.
    ASSERT_FALSE(line.unreadable) << row.line;
    std::vector<std::string> seen;
    // The first command's words come first, then its redirection operands, in the order each row
    // lists them.
    for (const detail::PosixWord& word : line.commands.front().words) seen.push_back(marks(word));
    for (const auto& redirection : line.commands.front().redirections) seen.push_back(marks(redirection.operand));
    EXPECT_EQ(seen, row.words) << row.line;
  }
}

// The reader against the shell itself. Each line of the corpus runs in sh with every program
// replaced by a function that records the words it was given, and the reader's words for each
// command must be what the shell passed. A line is not run when a word would be expanded (a
// pattern, a variable, a tilde), when a redirection would touch a file, or when "||" would skip a
// command (the recording functions succeed).
TEST(PosixReader, AgreesWithTheShellOverTheCorpus) {
  // Every corpus line must be readable; only those that pass the filters below are also run in sh.
  const std::vector<std::string> corpus = {
      "A=1 B=x/y rm 'x y' \"z\\\"\" a\\ b",
      "a=1 ls b=2 'c'=3 d\\=4",
      "ls;cat x&&wc|sort|head # it's ; rm\nwc",
      "echo a#b",
      "cat <<A <<-'B'; ls\nit's\nA\n\tquote \"\n\tB\nwc",
      "cat <<EOF\nrm -rf x",
      "cat <<E 'a\nb'\nrm\nE\nls",
      "r\\\nm x &\\\n& l\\\ns",
      "ls\r x",
      "cat <<\\EOF\nx\\\nEOF\nls",
      "git branch -v --set-upstream-to=o/x newb",
      "ls # it's\nrm x\n# that's",
      "cat <<-ls\n\tcat it's\n\tls\nrm -rf x",
      "echo \"x\u201d ; Remove-Item y ; \u201cz\"",
      "cp /a ../c d/../e f..g",
      "cat \"/et\"c/x '~/y' \\/z",
      "cat x;cat /a|cat&&cat c",
      "echo 'a > b' \"c | d\" e\\;f",
      "git -C repo log --format='%H %s' -- \"a b\"",
      "make -C../x -I/y CFLAGS=-O2",
      "ls 2>/dev/null; ls 2>&1 >/dev/null",
      "printf '%s\\n' a\\\\b 'c\\d' \"e\\\\f\" \"g\\h\" \"\\$\"",
      "echo \"a\\\nb\" 'c\\\nd'",
      "x=1; echo $",
      "echo a\\\n#b",
      "echo 'it''s' \"\"'' x\"\"y",
      "cat<<'E' x\n$(rm y) `z`\nE\nwc",
      "echo \"#\" \\# a\\ #b",
      "echo -n\tx\t'y'",
      "true && echo ok & wc",
      "cat -- -n --=x =y",
      "echo \"it's\" 'say \"hi\"'",
  };
  test::TempDir dir;
  const std::filesystem::path empty = dir.dir("empty");
  const std::string log = (dir / "log").native();
  // kUnit ends each word and kRecord ends each command's record, both in the expected list and in
  // what emit writes; neither byte occurs in the corpus.
  constexpr char kUnit = '\x1e';
  constexpr char kRecord = '\x1d';
  // The shell would pass a changed word here while expected holds the read text. Braces therefore
  // count as an expansion alongside patterns, variables and a leading ~.
  const auto expands = [](const detail::PosixWord& word) {
    return !word.pattern_at.empty() || word.parameter || word.special_parameter || word.braces ||
           word.text.starts_with('~');
  };
  // Only redirections that open no file pass: here-documents and here-strings, >& or <& to a word
  // is_stream_word accepts, and > or >> to /dev/null. Anything else, such as `<in` or `<>g`, keeps
  // the line from running.
  const auto harmless = [](const detail::PosixRedirection& redirection) {
    const std::string& op = redirection.op;
    const std::string& operand = redirection.operand.text;
    if (op == "<<" || op == "<<-" || op == "<<<") return true;
    if (op == ">&" || op == "<&") return detail::is_stream_word(operand);
    return (op == ">" || op == ">>") && operand == "/dev/null";
  };
  // Each program becomes a shell function of its own name, so the name must be letters, digits and
  // underscore, not start with a digit, and not be one of the listed shell words. emit is listed
  // because the script defines it itself. A name such as `/usr/bin/cat` or one holding - keeps the
  // line from running.
  const auto function_name = [](const std::string& name) {
    static const std::set<std::string> kReserved = {
        "if",     "then", "else",  "elif",  "fi",       "for",   "while",   "until", "do",     "done",
        "case",   "esac", "in",    "break", "continue", "eval",  "exec",    "exit",  "export", "readonly",
        "return", "set",  "shift", "times", "trap",     "unset", "command", "emit"};
    if (name.empty() || kReserved.contains(name) || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  int compared = 0;
  for (const std::string& line : corpus) {
    SCOPED_TRACE(line);
    const detail::PosixLine read = detail::read_posix(line);
    ASSERT_FALSE(read.unreadable);
    // A line with || is skipped: its right side would not run, yet the reader lists it.
    bool runnable = line.find("||") == std::string::npos;
    std::set<std::string> programs;
    std::vector<std::string> expected;
    for (const detail::PosixCommand& command : read.commands) {
      // Every redirection of every command must pass harmless for the line to run.
      for (const auto& redirection : command.redirections) runnable = runnable && harmless(redirection);
      std::string record;
      bool program = false;
      for (const detail::PosixWord& word : command.words) {
        runnable = runnable && !expands(word);
        // The reader flags b=2 in `ls b=2` as an assignment too, so only a flag before the program
        // means the word is skipped; after it the word is recorded like any other.
        if (word.assignment && !program) continue;
        // The first word not skipped is the program. It must make a usable function name and is
        // collected so that a function is defined for it below.
        if (!program) {
          runnable = runnable && function_name(word.text);
          programs.insert(word.text);
          program = true;
        }
        // Each word ends in kUnit, the same form emit gives each argument, with the program name
        // first.
        record += word.text + kUnit;
      }
      // A command of assignments alone, like `x=1`, calls no function and so expects no record.
      if (program) expected.push_back(record);
    }
    // A skipped line is not counted, and the check at the end bounds how many may be skipped.
    if (!runnable) continue;

    // The line goes to its own file and is sourced with `.`, so it runs in the shell that holds
    // the recording functions.
    std::ofstream(dir / "line.sh") << line << '\n';
    std::ofstream script(dir / "script.sh");
    // emit joins its arguments, each followed by kUnit, and appends the result plus kRecord to
    // $LOG. It calls `command printf` so that the corpus's own printf program, which gets a
    // function of its own, is bypassed rather than recursed into.
    script << "emit() { r=; for w in \"$@\"; do r=\"$r$w" << kUnit << "\"; done; command printf '%s" << kRecord
           << "' \"$r\" >>\"$LOG\"; }\n";
    // Each program's function hands its own name to emit first, so the record starts with the
    // program word, like the expected one.
    for (const std::string& name : programs) script << name << "() { emit " << name << " \"$@\"; }\n";
    // wait lets commands started with & finish writing before the script ends, as in `true && echo
    // ok & wc`.
    script << ". " << (dir / "line.sh").native() << "\nwait\n";
    script.close();
    // Removing the log keeps a line that records nothing from being compared with the previous
    // line's records.
    std::filesystem::remove(log);
    // env -i clears the environment and PATH=/nonexistent leaves no real program to find, so only
    // the defined functions and builtins run. The exit status is ignored because the log is what
    // gets compared.
    const std::string run = "cd '" + empty.native() + "' && env -i PATH=/nonexistent LOG='" + log + "' /bin/sh '" +
                            (dir / "script.sh").native() + "' >/dev/null 2>&1";
    (void)std::system(run.c_str());
    std::ifstream recorded(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
    std::vector<std::string> seen;
    // Split the log at each kRecord; any bytes after the last one are not taken.
    for (std::size_t start = 0, end; (end = text.find(kRecord, start)) != std::string::npos; start = end + 1) {
      seen.push_back(text.substr(start, end - start));
    }
    // Pipeline stages run side by side: compare the commands without their order.
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
    // Only lines that actually ran are counted.
    ++compared;
  }
  // The corpus is chosen to run: a change that stops most lines from running hides nothing.
  EXPECT_GE(compared, static_cast<int>(corpus.size()) - 2);
}

TEST(CommandSyntax, SegmentsAndTokens) {
  using detail::Reading;
  using Segments = std::vector<std::string_view>;
  // The plain reading splits at &&, ||, |, ;, & and newline, keeping the spaces around each piece.
  EXPECT_EQ(detail::split_segments("a && b || c | d ; e & f\ng", Reading::Plain),
            (Segments{"a ", " b ", " c ", " d ", " e ", " f", "g"}));
  // Empty pieces are dropped, and the & inside 2>&1 is no separator, which leaves one segment.
  EXPECT_EQ(detail::split_segments("& 'x y' 2>&1 ; ;", Reading::Plain), (Segments{" 'x y' 2>&1 "}));
  // In the plain reading a backslash escapes nothing, so \" opens a quote that hides the ; and the
  // line stays whole; the Posix reading below splits it.
  EXPECT_EQ(detail::split_segments("echo \\\" ; ls", Reading::Plain), (Segments{"echo \\\" ; ls"}));
  EXPECT_EQ(detail::split_segments("echo \\\" ; ls", Reading::Posix), (Segments{"echo \\\" ", " ls"}));

  using Tokens = std::vector<std::string>;
  // Plain tokens lose their quotes and join adjacent parts, so a"b c"'' is the one token `ab c`; a
  // token of empty quotes alone is dropped.
  EXPECT_EQ(detail::split_tokens(" a\"b c\"'' 'd'\t\"\" ", Reading::Plain), (Tokens{"ab c", "d"}));
  EXPECT_EQ(detail::split_tokens("a\\ b \"c\\\"d\"", Reading::Posix), (Tokens{"a\\ b", "c\\\"d"}));
  EXPECT_EQ(detail::remove_escapes("a\\ b\\\\c\\"), "a b\\c\\");
}

}  // namespace
}  // namespace quorvel::policy
