#include "policy/command_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "policy/command_segment.hpp"
#include "policy/command_syntax.hpp"

namespace quorvel::policy {
namespace {

struct Case {
  std::string line;
  Risk risk;
  std::string reason;
};

void expect_verdicts(const std::vector<Case>& cases, auto&& judge) {
  for (const Case& c : cases) {
    EXPECT_EQ(judge(c.line), (CommandVerdict{c.reason, c.risk})) << "line: " << c.line;
  }
}

constexpr Risk kRead = Risk::Read;
constexpr Risk kWrite = Risk::Write;
constexpr Risk kHigh = Risk::High;

// Whole lines. A line whose every segment only reads is "read-only command"; the segment's own
// class-0 reason shows only in the segment table below.
TEST(ClassifyCommand, Lines) {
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
          {"C:\\Tools\\Git.EXE status", kRead, "read-only command"},
          {"\"rm\" -rf build", kHigh, "`rm` deletes files"},
          {"'Remove-Item' x", kHigh, "`remove-item` deletes files"},
          {"/usr/bin/RM x", kHigh, "`rm` deletes files"},
          {"tool.ps1", kHigh, "`tool` is not a recognised command"},
          {"tools/", kHigh, "`` is not a recognised command"},
          {"frobnicate --all", kHigh, "`frobnicate` is not a recognised command"},
          {"-rf", kHigh, "`-rf` is not a recognised command"},
          {"\"get-childitem env:\"", kHigh, "`get-childitem env:` can reveal secrets in environment variables"},
          {"Get-ChildItem env:", kRead, "read-only command"},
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
      classify_command);
}

// The hardening cases: commands that the plain rules would let pass as read-only.
TEST(ClassifyCommand, HardenedCases) {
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
      classify_command);
}

// One segment on its own: the class-0 reasons that a whole line never shows, and a row per rule
// of the git table.
TEST(JudgeSegment, ReasonsAndGitRules) {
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

TEST(CommandSyntax, SegmentsAndTokens) {
  using detail::Reading;
  using Segments = std::vector<std::string_view>;
  EXPECT_EQ(detail::split_segments("a && b || c | d ; e & f\ng", Reading::Plain),
            (Segments{"a ", " b ", " c ", " d ", " e ", " f", "g"}));
  EXPECT_EQ(detail::split_segments("& 'x y' 2>&1 ; ;", Reading::Plain), (Segments{" 'x y' 2>&1 "}));
  EXPECT_EQ(detail::split_segments("echo \\\" ; ls", Reading::Plain), (Segments{"echo \\\" ; ls"}));
  EXPECT_EQ(detail::split_segments("echo \\\" ; ls", Reading::Posix), (Segments{"echo \\\" ", " ls"}));

  using Tokens = std::vector<std::string>;
  EXPECT_EQ(detail::split_tokens(" a\"b c\"'' 'd'\t\"\" ", Reading::Plain), (Tokens{"ab c", "d"}));
  EXPECT_EQ(detail::split_tokens("a\\ b \"c\\\"d\"", Reading::Posix), (Tokens{"a\\ b", "c\\\"d"}));
  EXPECT_EQ(detail::remove_escapes("a\\ b\\\\c\\"), "a b\\c\\");
}

}  // namespace
}  // namespace quorvel::policy
