// git's options before its subcommand, read by the policy as the installed git reads them: for
// each line, the subcommand the policy names is the one git runs (GIT_TRACE names it), or git
// runs nothing, or the line is High. Runs git in a fixture: run it under scripts/isolated.sh.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "policy/command_policy.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::policy {
namespace {

/// What git runs for a line, from its trace: the builtin, the external program or the alias.
std::optional<std::string> git_runs(const std::filesystem::path& folder, const std::string& line) {
  const std::string run = "cd '" + folder.native() + "' && GIT_TRACE=1 GIT_PAGER=cat PAGER=cat MANPAGER=cat " + line +
                          " 2>&1 >/dev/null </dev/null";
  std::FILE* pipe = ::popen(run.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string trace;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) trace.append(buffer, n);
  ::pclose(pipe);
  static const std::regex kRuns(
      R"(trace: (?:built-in: git ([^ \n]+)|exec: git-([^ \n]+)|alias expansion: ([^ \n]+) =>))");
  std::smatch found;
  if (!std::regex_search(trace, found, kRuns)) return std::nullopt;
  for (int i = 1; i <= 3; ++i) {
    if (found[i].matched) return found[i].str();
  }
  return std::nullopt;
}

TEST(GitGlobalOptions, ThePolicysSubcommandIsTheOneGitRunsOrTheLineIsHigh) {
  struct Row {
    const char* line;
    // What git 2.39 runs here, so that a change of the installed git shows as a failure.
    std::optional<std::string> runs;
  };
  const Row rows[] = {
      {"git -C repo --namespace log rm -q del.txt", "rm"},
      {"git --namespace log -c alias.q='!cat ../secret.txt' q", "q"},
      {"git --namespace=x -C repo log -1", "log"},
      {"git -C repo --shallow-file log rm -q del.txt", "rm"},
      {"git --shallow-file=x log", std::nullopt},
      {"git --super-prefix log status", std::nullopt},
      {"git --config-env log=HOME status", std::nullopt},
      {"git --git-dir repo/.git --work-tree repo log -1", "log"},
      {"git --exec-path log", std::nullopt},
      {"git --exec-path=/usr/lib/git-core -C repo status", "status"},
      {"git --list-cmds=main rm", std::nullopt},
      {"git --list-cmds rm", std::nullopt},
      {"git --attr-source log rm", std::nullopt},
      {"git --html-path rm", std::nullopt},
      {"git -v rm -q del.txt", "version"},
      {"git --version rm", "version"},
      {"git -h log", "help"},
      {"git -Crepo log", std::nullopt},
      {"git -- log", std::nullopt},
      {"git --namespac log status", std::nullopt},
      {"git -p -P --no-pager --paginate -C repo log -1", "log"},
      {"git --no-replace-objects --literal-pathspecs --no-optional-locks -C repo status", "status"},
      {"git --glob-pathspecs --icase-pathspecs -C repo status", "status"},
      {"git -c core.pager=cat -C repo log -1", "log"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // A fixture per line: some lines delete a tracked file.
    test::TempDir dir;
    dir.file("secret.txt", "secret");
    const auto workspace = dir.dir("ws");
    dir.file("ws/repo/del.txt", "x");
    ASSERT_EQ(std::system(("cd '" + (workspace / "repo").native() +
                           "' && git init -q && git add del.txt && git commit -qm x >/dev/null")
                              .c_str()),
              0);
    const std::optional<std::string> runs = git_runs(workspace, row.line);
    EXPECT_EQ(runs, row.runs);
    const CommandVerdict verdict = classify_command(row.line, CommandShell::Posix);
    const auto invocations = git_invocations(row.line, CommandShell::Posix);
    ASSERT_EQ(invocations.size(), 1u);
    if (verdict.class_ == Risk::High) continue;
    // Not High: git runs what the policy judged, or nothing at all.
    if (runs) {
      EXPECT_EQ(invocations[0].subcommand, *runs) << verdict;
    }
  }
}

// The verdicts on the lines that fooled the subcommand reading.
TEST(GitGlobalOptions, ValuesAreNotSubcommands) {
  const struct {
    const char* line;
    Risk risk;
    const char* reason;
  } rows[] = {
      {"git -C repo --namespace log rm -q del.txt", Risk::Write, "`git rm` changes the local repository"},
      {"git --namespace=x log", Risk::Read, "read-only command"},
      {"git --shallow-file log clean -fd", Risk::High, "`git clean` deletes untracked files"},
      {"git --super-prefix x/ push", Risk::High, "`git push` publishes commits to a remote"},
      {"git --attr-source log rm x", Risk::High, "`git --attr-source` is not a recognised git option"},
      {"git --no-lazy-fetch log", Risk::High, "`git --no-lazy-fetch` is not a recognised git option"},
      {"git -v rm x", Risk::Read, "read-only command"},
      {"git --html-path rm x", Risk::Read, "read-only command"},
      {"git --namespace", Risk::Read, "read-only command"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(classify_command(row.line, CommandShell::Posix), (CommandVerdict{row.reason, row.risk})) << row.line;
  }
}

}  // namespace
}  // namespace quorvel::policy
