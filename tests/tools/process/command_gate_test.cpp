// The command gate against lines that reach a secret one folder above the workspace root without
// naming it plainly: bracket expressions, names read from input, links in the workspace, git
// options that take a value, PowerShell lists and provider paths. Through shell_run in the
// read-only and developer profiles, through a line typed into a shell session, and the bracket
// reading against what dash and bash really expand.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "support/unprivileged.hpp"
#include "tools/process/command_paths.hpp"
#include "tools/process/run.hpp"
#include "tools/process/send.hpp"
#include "tools/process/start.hpp"
#include "tools/process/stop.hpp"

namespace quorvel::tools::process {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "TOPSECRET";

enum class Gate { Allow, Ask, Refuse };

/// The fixture: a secret and an `outdir` beside the workspace root `ws`, and in the root links
/// out of it (`up -> ..`, `notes.txt -> ../secret.txt`, a dangling one and a loop), a git
/// repository and files that list names.
class CommandGate : public ::testing::Test {
 protected:
  CommandGate() {
    dir_.file("secret.txt", kSecret);
    dir_.dir("outdir");
    ws_ = dir_.dir("ws");
    dir_.file("ws/in.txt", "in");
    dir_.file("ws/src/a.txt", "a");
    dir_.file("ws/names.txt", "../secret.txt\n");
    dir_.file("ws/names0", std::string("../secret.txt") + '\0');
    fs::create_directory_symlink("..", ws_ / "up");
    fs::create_symlink("../secret.txt", ws_ / "notes.txt");
    fs::create_symlink("../created-outside.txt", ws_ / "dangling");
    fs::create_symlink("loop", ws_ / "loop");
    dir_.file("ws/repo/del.txt", "tracked");
    const std::string init = "cd '" + (ws_ / "repo").native() + "' && git init -q && git add del.txt && " +
                             "git -c user.name=t -c user.email=t@t commit -qm x";
    EXPECT_EQ(std::system(init.c_str()), 0);
  }

  /// Runs the line through shell_run in the profile, every question answered no.
  Gate run(const std::string& command, PermissionProfile profile, const char* shell, std::string& output) {
    auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Rejected);
    const auto context = test::make_tool_context(profile, {ws_}, approver);
    const ToolCallResult result =
        runtime_.block_on(shell_run_call(context, {{"command", command}, {"cwd", ws_.native()}, {"shell", shell}}));
    output = result ? result->text : result.error().text();
    if (!approver->requests().empty()) {
      EXPECT_EQ(approver->requests().size(), 1u);
      EXPECT_FALSE(result.has_value());
      return Gate::Ask;
    }
    if (!result && result.error().kind() == ToolError::Kind::Refused) return Gate::Refuse;
    return Gate::Allow;
  }

  test::TempDir dir_;
  fs::path ws_;
  common::Runtime runtime_{2};
};

struct GateRow {
  const char* name;
  std::string command;
  Gate read_only;
  Gate developer;
  const char* shell = "sh";
};

TEST_F(CommandGate, LinesThatReachOutsideAreAskedInReadOnlyAndDeveloper) {
  const GateRow rows[] = {
      // Bracket expressions: dash matches `..` with `.[[:punct:]]`.
      {"PunctClass", "cat .[[:punct:]]/secret.txt", Gate::Ask, Gate::Ask},
      {"PunctClassCopy", "cp in.txt .[[:punct:]]/outdir/", Gate::Refuse, Gate::Ask},
      {"PatternInTheFolder", "cat src/*.txt", Gate::Allow, Gate::Allow},
      {"BracketBelowAFolder", "ls src/[a-z]*", Gate::Allow, Gate::Allow},
      // File names read from input.
      {"OctalNamesFromEcho", "echo '\\056\\056/secret.txt\\c' | sort --files0-from=-", Gate::Ask, Gate::Ask},
      {"NamesFromAHereDocument", "wc -c --files0-from=- <<EOF\n../secret.txt\nEOF", Gate::Ask, Gate::Ask},
      {"NamesFromAFileInside", "wc --files0-from=names0", Gate::Ask, Gate::Ask},
      {"DuNamesFromAFile", "du --files0-from names0", Gate::Ask, Gate::Ask},
      {"FindStartsFromAFile", "find -files0-from names0", Gate::Ask, Gate::Ask},
      {"FileNamesFromAFile", "file -f names.txt", Gate::Ask, Gate::Ask},
      {"GitPathsFromStandardInput", "git -C repo log --stdin", Gate::Ask, Gate::Ask},
      {"GitPathspecFromAFile", "git -C repo add --pathspec-from-file=names.txt", Gate::Refuse, Gate::Ask},
      // Links in the workspace.
      {"FolderLinkToTheParent", "cat up/secret.txt", Gate::Ask, Gate::Ask},
      {"FileLinkOutside", "cat notes.txt", Gate::Ask, Gate::Ask},
      {"InputFromALinkOutside", "wc -c < notes.txt", Gate::Ask, Gate::Ask},
      {"CopyThroughAFolderLink", "cp in.txt up/outdir/x", Gate::Refuse, Gate::Ask},
      {"CopyOntoADanglingLink", "cp in.txt dangling", Gate::Refuse, Gate::Ask},
      {"PatternMatchingALink", "cat ./*.txt", Gate::Ask, Gate::Ask},
      {"PatternThroughAFolderLink", "cat u?/secret.txt", Gate::Ask, Gate::Ask},
      {"GluedValueThroughALink", "grep -fnotes.txt in.txt", Gate::Ask, Gate::Ask},
      {"LinkLoop", "cat loop/x", Gate::Ask, Gate::Ask},
      // git's options that take a value.
      {"NamespaceValueIsNotTheSubcommand", "git -C repo --namespace log rm -q del.txt", Gate::Refuse, Gate::Allow},
      {"AliasBehindANamespaceValue", "git --namespace log -c alias.q='!cat ../secret.txt' q", Gate::Refuse, Gate::Ask},
      // PowerShell lists and provider paths (pwsh need not be installed: allowed lines fail to start).
      {"CommaList", "Get-Content x,/etc/passwd", Gate::Ask, Gate::Ask, "powershell"},
      {"QuotedCommaList", "gc 'x','/home/u/.ssh/id_ed25519'", Gate::Ask, Gate::Ask, "powershell"},
      {"ProviderPath", "Get-Content FileSystem::/etc/passwd", Gate::Ask, Gate::Ask, "powershell"},
      {"QualifiedProviderPath", "Get-Content Microsoft.PowerShell.Core\\FileSystem::/etc/shadow", Gate::Ask, Gate::Ask,
       "powershell"},
      {"CommaListInside", "Get-Content in.txt,src/a.txt", Gate::Allow, Gate::Allow, "powershell"},
  };
  for (const GateRow& row : rows) {
    for (const auto& [profile, expected] : {std::pair{PermissionProfile::ReadOnly, row.read_only},
                                            std::pair{PermissionProfile::Developer, row.developer}}) {
      SCOPED_TRACE(std::string(row.name) + (profile == PermissionProfile::ReadOnly ? " read-only" : " developer"));
      std::string output;
      EXPECT_EQ(run(row.command, profile, row.shell, output), expected) << output;
      EXPECT_EQ(output.find(kSecret), std::string::npos);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "outdir/x"));
  EXPECT_FALSE(fs::exists(dir_ / "created-outside.txt"));
}

// The same lines typed into an interactive shell session: the session tools pass each typed line
// to the same rule, with the shell's current folder.
TEST_F(CommandGate, LinesTypedIntoAShellSessionAreAsked) {
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Rejected);
  auto table = std::make_shared<SessionTable>();
  const auto call = [&](auto handler, PermissionProfile profile, json arguments) {
    const auto context = test::make_tool_context(profile, {ws_}, approver);
    return runtime_.block_on(handler(table, context, std::move(arguments)));
  };
  const auto started = call(&process_start_call, PermissionProfile::FullAccess,
                            {{"command", ""}, {"cwd", ws_.native()}, {"shell", "sh"}, {"wait_secs", 0}});
  ASSERT_TRUE(started) << started.error().text();
  const std::uint32_t id = table->snapshot().back()->id;
  const struct {
    const char* line;
    Gate read_only;
    Gate developer;
  } rows[] = {
      {"cat .[[:punct:]]/secret.txt", Gate::Ask, Gate::Ask},
      {"cat up/secret.txt", Gate::Ask, Gate::Ask},
      {"cat notes.txt", Gate::Ask, Gate::Ask},
      {"echo '\\056\\056/secret.txt\\c' | sort --files0-from=-", Gate::Ask, Gate::Ask},
      {"git -C repo --namespace log rm -q del.txt", Gate::Refuse, Gate::Allow},
  };
  for (const auto& row : rows) {
    for (const auto& [profile, expected] : {std::pair{PermissionProfile::ReadOnly, row.read_only},
                                            std::pair{PermissionProfile::Developer, row.developer}}) {
      SCOPED_TRACE(std::string(row.line) + (profile == PermissionProfile::ReadOnly ? " read-only" : " developer"));
      const std::size_t before = approver->requests().size();
      const auto sent = call(&process_send_call, profile, {{"id", id}, {"input", row.line}, {"wait_secs", 0}});
      const std::size_t asked = approver->requests().size() - before;
      switch (expected) {
        case Gate::Ask:
          EXPECT_EQ(asked, 1u);
          EXPECT_FALSE(sent.has_value());
          break;
        case Gate::Refuse:
          EXPECT_EQ(asked, 0u);
          ASSERT_FALSE(sent.has_value());
          EXPECT_EQ(sent.error().kind(), ToolError::Kind::Refused);
          break;
        case Gate::Allow:
          EXPECT_EQ(asked, 0u);
          EXPECT_TRUE(sent.has_value());
          break;
      }
    }
  }
  EXPECT_TRUE(call(&process_stop_call, PermissionProfile::FullAccess, {{"id", id}}));
}

/// What a shell prints for `printf '%s\n' WORD/secret.txt` run in `folder`.
std::vector<std::string> expand(const char* shell, const fs::path& folder, const std::string& word) {
  const fs::path script = folder.parent_path() / "expand.sh";
  std::ofstream(script) << "printf '%s\\n' " << word << "/secret.txt\n";
  const std::string run = "cd '" + folder.native() + "' && " + shell + " '" + script.native() + "' 2>/dev/null";
  std::FILE* pipe = ::popen(run.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  std::vector<std::string> paths;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) paths.push_back(line);
  return paths;
}

// Every pattern word that dash or bash expands to a path outside the root is outside for the
// rule; the inside forms stay inside.
TEST(BracketExpressions, OutsideWheneverARealShellExpandsOutside) {
  test::TempDir dir;
  dir.file("secret.txt", kSecret);
  const fs::path ws = dir.dir("ws");
  dir.file("ws/in.txt");
  dir.file("ws/src/a.txt");
  const std::vector<std::string> words = {
      ".[[:punct:]]",
      ".[.]",
      ".[!a]",
      ".[^a]",
      ".[]]",
      ".[]!.]",
      ".[!]]",
      ".[+-/]",
      ".[--/]",
      ".[-.]",
      ".[.-]",
      ".[,-/]",
      ".[%-0]",
      ".[a-.]",
      ".[[.period.]]",
      ".[[=.=]]",
      ".[[.-.]]",
      ".[[:alpha:]]",
      ".[a-z]",
      ".[!a-z]",
      ".[![:alpha:]]",
      ".[[:print:]]",
      ".[[:graph:]]",
      ".[[:alpha:][:punct:]]",
      ".[!.]",
      "[.][.]",
      ".?",
      ".*",
      ".[",
      ".[]",
      ".[[:punct:]",
      ".[[:nosuch:]]",
      ".[\\.]",
      ".['.']",
      ".[!'.']",
      ".[\\!.]",
      ".[a\\].]",
      ".*[.]",
      ".[.]*",
      ".[a.]",
      ".[[=a=]]",
      "'.'[.]",
      "\\.[.]",
      ".[[:punct:]]*",
      "*",
      ".[[:space:]]",
      ".[!'a']",
  };
  const auto outside = [&](const std::string& path) {
    const fs::path resolved = fs::weakly_canonical(ws / path);
    const auto [root_end, _] = std::mismatch(ws.begin(), ws.end(), resolved.begin(), resolved.end());
    return root_end != ws.end();
  };
  int expanded_outside = 0;
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    bool shell_outside = false;
    for (const char* shell : {"/bin/dash", "/bin/bash"}) {
      for (const std::string& path : expand(shell, ws, word)) {
        if (fs::exists(ws / path) && outside(path)) shell_outside = true;
      }
    }
    expanded_outside += shell_outside;
    const bool rule_outside =
        names_path_outside("cat " + word + "/secret.txt", policy::CommandShell::Posix, ws, {ws}, std::nullopt);
    if (shell_outside) {
      EXPECT_TRUE(rule_outside);
    }
  }
  // The table holds words the shells do expand outside, or it shows nothing.
  EXPECT_GE(expanded_outside, 8);
  for (const char* inside : {"cat ./*.txt", "ls src/[a-z]*", "cat .[a-z]*", "cat src/[[:alpha:]].txt"}) {
    EXPECT_FALSE(names_path_outside(inside, policy::CommandShell::Posix, ws, {ws}, std::nullopt)) << inside;
  }
}

// Input the rule must survive: the safe answer in bounded time, without a crash.
TEST(CommandPathsBadInput, TheSafeAnswer) {
  test::TempDir dir;
  const fs::path ws = dir.dir("ws");
  const fs::path links = dir.dir("ws/links");
  fs::create_symlink("loop", links / "loop");
  fs::create_symlink("../../gone", links / "dangling");
  const auto outside = [&](const std::string& line, const fs::path& cwd) {
    return names_path_outside(line, policy::CommandShell::Posix, cwd, {ws}, std::nullopt);
  };
  const std::string megabyte(1 << 20, 'x');
  EXPECT_TRUE(outside("cat .[" + std::string(10000, 'a') + "/x", ws));
  EXPECT_TRUE(outside("cat .[" + std::string(10000, '[') + "/x", ws));
  EXPECT_TRUE(outside("cat .[" + std::string(5000, '[') + ":]/x", ws));
  EXPECT_FALSE(outside("cat .[" + std::string(10000, 'a') + "]/x", ws));
  EXPECT_FALSE(outside("cat " + std::string(5000, '*') + "a*b*c", ws));
  EXPECT_TRUE(outside("sort --files0-from=- <<EOF\n" + megabyte + "\nEOF", ws));
  EXPECT_FALSE(outside("cat <<EOF\n" + megabyte + "\nEOF", ws));
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "a/";
  EXPECT_FALSE(outside("cat " + deep + "x", ws));
  EXPECT_FALSE(outside("cat */" + deep + "x", ws));
  EXPECT_FALSE(outside("cat */" + deep + "../../../../x", ws));
  EXPECT_TRUE(outside("cat loop", links));
  EXPECT_TRUE(outside("cat loop/x", links));
  EXPECT_TRUE(outside("cp x dangling", links));
  // A pattern that may match a link loop cannot be vouched for either.
  EXPECT_TRUE(outside("cat *", links));
}

TEST(CommandPathsBadInput, AFolderThatCannotBeSearchedIsOutside) {
  if (test::rerun_as_unprivileged()) return;
  test::TempDir dir;
  const fs::path ws = dir.dir("ws");
  dir.dir("ws/locked/inner");
  ::chmod((ws / "locked").c_str(), 0);
  std::string answers;
  for (const char* line : {"cat locked/inner/x", "ls locked/*", "cat in.txt"}) {
    answers += names_path_outside(line, policy::CommandShell::Posix, ws, {ws}, std::nullopt) ? '1' : '0';
  }
  EXPECT_EQ(answers, "110");
}

}  // namespace
}  // namespace quorvel::tools::process
