#include "tools/process/authorize_command.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "policy/command_policy.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/process/command_paths.hpp"

namespace quorvel::tools::process {
namespace {

enum class Gate { Allow, Ask, Refuse };

struct GateCase {
  std::string name;
  PermissionProfile profile;
  std::string command;  // {ws} stands for the workspace root
  bool cwd_outside;
  Gate expected;
};

class AuthorizeCommand : public ::testing::TestWithParam<GateCase> {
 protected:
  void SetUp() override {
    // HOME outside the workspace, as it is on a real desktop.
    home_ = dir_.dir("home");
    const char* previous = std::getenv("HOME");
    previous_home_ = previous ? previous : "";
    ::setenv("HOME", home_.c_str(), 1);
    workspace_ = dir_.dir("ws");
    dir_.dir("ws/sub");
    dir_.dir("elsewhere");
    // The workspace root is one folder below a secret.
    dir_.file("secret.txt", "secret");
  }
  void TearDown() override { ::setenv("HOME", previous_home_.c_str(), 1); }

  test::TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path workspace_;
  std::string previous_home_;
};

TEST_P(AuthorizeCommand, DecidesByProfileClassAndPlace) {
  const auto& c = GetParam();
  std::string command = c.command;
  if (auto at = command.find("{ws}"); at != std::string::npos) command.replace(at, 4, workspace_.native());
  const policy::ResolvedPath cwd{c.cwd_outside ? dir_ / "elsewhere" : workspace_, !c.cwd_outside};
  const auto verdict = policy::classify_command(command);
  SCOPED_TRACE(command);

  for (const auto answer : {ApprovalOutcome::Approved, ApprovalOutcome::Rejected, ApprovalOutcome::TimedOut,
                            ApprovalOutcome::Unavailable}) {
    auto approver = std::make_shared<test::RecordingApprover>(answer);
    const auto context = test::make_tool_context(c.profile, {workspace_}, approver);
    common::Runtime runtime(1);
    const auto result =
        runtime.block_on(authorize_command(context, "shell_run", command, cwd, policy::CommandShell::Unknown));
    const auto requests = approver->requests();
    switch (c.expected) {
      case Gate::Allow:
        EXPECT_TRUE(result.has_value());
        EXPECT_TRUE(requests.empty());
        break;
      case Gate::Refuse:
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ToolError::Kind::Refused);
        EXPECT_TRUE(requests.empty());
        break;
      case Gate::Ask: {
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].tool, "shell_run");
        EXPECT_EQ(requests[0].risk, verdict.class_);
        EXPECT_EQ(requests[0].summary, fmt::format("Run `{}` in {} ({})", command, cwd.path.native(), verdict.reason));
        const auto expected_kind = answer == ApprovalOutcome::Rejected   ? ToolError::Kind::Rejected
                                   : answer == ApprovalOutcome::TimedOut ? ToolError::Kind::TimedOut
                                                                         : ToolError::Kind::Unavailable;
        if (answer == ApprovalOutcome::Approved) {
          EXPECT_TRUE(result.has_value());
        } else {
          ASSERT_FALSE(result.has_value());
          EXPECT_EQ(result.error().kind(), expected_kind);
        }
        break;
      }
    }
  }
}

using P = PermissionProfile;
constexpr bool kInside = false, kOutside = true;

const GateCase kGateCases[] = {
    // Profile x class x place. "ls" is read, "make" write, "rm x" high.
    {"ReadOnlyReadInside", P::ReadOnly, "ls", kInside, Gate::Allow},
    {"ReadOnlyReadOutside", P::ReadOnly, "ls", kOutside, Gate::Ask},
    {"ReadOnlyWriteInside", P::ReadOnly, "make", kInside, Gate::Refuse},
    {"ReadOnlyWriteOutside", P::ReadOnly, "make", kOutside, Gate::Refuse},
    {"ReadOnlyHighInside", P::ReadOnly, "rm x", kInside, Gate::Refuse},
    {"DeveloperReadInside", P::Developer, "ls", kInside, Gate::Allow},
    {"DeveloperReadOutside", P::Developer, "ls", kOutside, Gate::Ask},
    {"DeveloperWriteInside", P::Developer, "make", kInside, Gate::Allow},
    {"DeveloperWriteOutside", P::Developer, "make", kOutside, Gate::Ask},
    {"DeveloperHighInside", P::Developer, "rm x", kInside, Gate::Ask},
    {"DeveloperHighOutside", P::Developer, "rm x", kOutside, Gate::Ask},
    {"FullAccessHighOutside", P::FullAccess, "rm x", kOutside, Gate::Allow},
    {"FullAccessReadsOutsidePath", P::FullAccess, "cat /etc/passwd", kInside, Gate::Allow},
    // Paths the command names: outside every root makes the command count as outside.
    {"ReadsAKeyBelowHome", P::Developer, "cat ~/.ssh/id_ed25519", kInside, Gate::Ask},
    {"ReadOnlyAsksRatherThanRefuses", P::ReadOnly, "cat ~/.ssh/id_ed25519", kInside, Gate::Ask},
    {"CopiesIntoAutostart", P::Developer, "cp payload.desktop ~/.config/autostart/", kInside, Gate::Ask},
    {"AbsoluteOutside", P::Developer, "cat /etc/passwd", kInside, Gate::Ask},
    {"DotDotLeavesTheRoot", P::Developer, "cat ../secret.txt", kInside, Gate::Ask},
    {"InputRedirectionOutside", P::Developer, "wc -l </etc/passwd", kInside, Gate::Ask},
    {"OptionValueOutside", P::Developer, "grep --file=/etc/passwd x", kInside, Gate::Ask},
    {"QuotedAbsoluteOutside", P::Developer, "cat '/etc/pass'\"wd\"", kInside, Gate::Ask},
    {"DotDotStaysInside", P::Developer, "cat sub/../notes.txt", kInside, Gate::Allow},
    {"AbsoluteInside", P::Developer, "cat {ws}/sub/notes.txt", kInside, Gate::Allow},
    {"OutputToDevNullIsNotAPathRead", P::Developer, "ls 2>/dev/null", kInside, Gate::Allow},
    {"PlainRelativeWords", P::Developer, "grep -rn TODO src", kInside, Gate::Allow},
};

INSTANTIATE_TEST_SUITE_P(Cases, AuthorizeCommand, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return info.param.name; });

// Paths that only the shell's expansions or an option's glued value name, in the read-only and
// the developer profile, run in the workspace. Read-class rows are asked in both profiles;
// write-class ones are refused in read-only anyway.
struct NamedPathCase {
  const char* name;
  std::string command;
  Gate read_only;
  Gate developer;
};

const NamedPathCase kNamedPathCases[] = {
    {"PatternThatCanMatchDotDot", "cat .?/secret.txt", Gate::Ask, Gate::Ask},
    {"DotStarPattern", "cat .*/secret.txt", Gate::Ask, Gate::Ask},
    {"BracketAfterADot", "cat .[.]/secret.txt", Gate::Ask, Gate::Ask},
    {"VariableNamingTheParent", "cat $PWD/../secret.txt", Gate::Ask, Gate::Ask},
    {"QuotedBracedVariable", "cat \"${OLDPWD}\"/x", Gate::Ask, Gate::Ask},
    {"VariableBelowHome", "cat $HOME/.ssh/id", Gate::Ask, Gate::Ask},
    {"SpecialParameterBeforeAnAbsolutePath", "cat $1/etc/passwd", Gate::Ask, Gate::Ask},
    {"BraceListBuildingDotDot", "cat {.,.}./secret.txt", Gate::Ask, Gate::Ask},
    {"AbsolutePatternOutside", "cat /etc/*.conf", Gate::Ask, Gate::Ask},
    {"PatternBelowHome", "ls ~/*", Gate::Ask, Gate::Ask},
    {"DotDotAfterAPattern", "cat src/*/../../../secret.txt", Gate::Ask, Gate::Ask},
    {"InputFromAVariable", "wc -l < $HOME/x", Gate::Ask, Gate::Ask},
    {"GluedPatternFile", "grep -f/etc/passwd x", Gate::Ask, Gate::Ask},
    {"GluedTargetFolder", "cp -t/elsewhere x", Gate::Refuse, Gate::Ask},
    {"GluedMakeFolder", "make -C/elsewhere", Gate::Refuse, Gate::Ask},
    {"GluedDotDotFolder", "make -C../elsewhere", Gate::Refuse, Gate::Ask},
    {"GluedIncludeFolder", "make -I/x", Gate::Refuse, Gate::Ask},
    {"GluedInBundle", "make -kC/elsewhere", Gate::Refuse, Gate::Ask},
    {"LongPatternThatCanMatchDotDot", "cat ." + std::string(10000, '*') + "/secret.txt", Gate::Ask, Gate::Ask},
    // Inside forms stay unasked.
    {"PatternInTheFolder", "cat ./*.txt", Gate::Allow, Gate::Allow},
    {"PatternBelowAFolder", "ls src/*", Gate::Allow, Gate::Allow},
    {"AbsolutePatternInside", "ls {ws}/sub/*.txt", Gate::Allow, Gate::Allow},
    {"QuotedPatternIsText", "grep '.*' notes.txt", Gate::Allow, Gate::Allow},
    {"QuotedVariableIsText", "grep '$HOME' notes.txt", Gate::Allow, Gate::Allow},
    {"SpecialParameterAlone", "echo $? $#", Gate::Allow, Gate::Allow},
    {"GluedFolderInside", "make -Csub", Gate::Refuse, Gate::Allow},
    {"LongPatternInside", "ls src/" + std::string(10000, '*') + ".txt", Gate::Allow, Gate::Allow},
};

std::vector<GateCase> named_path_gate_cases() {
  std::vector<GateCase> cases;
  for (const NamedPathCase& row : kNamedPathCases) {
    cases.push_back({std::string("ReadOnly") + row.name, P::ReadOnly, row.command, kInside, row.read_only});
    cases.push_back({std::string("Developer") + row.name, P::Developer, row.command, kInside, row.developer});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(NamedPaths, AuthorizeCommand, ::testing::ValuesIn(named_path_gate_cases()),
                         [](const auto& info) { return info.param.name; });

// What the path rule finds outside, "?" marking a word whose target cannot be known; nothing when
// the line cannot be read. Each word goes through the live rule, path_word_outside, from a
// workspace folder with the home folder beside it, where `d` and `src/link` are links to a folder
// outside (so `d/../e` leaves as the system resolves it) and no other name used exists.
struct WordsCase {
  const char* name;
  std::string command;
  std::optional<std::vector<std::string>> words;
  policy::CommandShell shell = policy::CommandShell::Unknown;
};

class PathWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(PathWords, FindsWhatAShellWouldPassOutside) {
  test::TempDir dir;
  const std::filesystem::path workspace = dir / "ws";
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "outer/inner");
  std::filesystem::create_directories(workspace / "src");
  std::filesystem::create_directory_symlink(dir / "outer/inner", workspace / "d");
  std::filesystem::create_directory_symlink(dir / "outer/inner", workspace / "src/link");
  const auto found = path_words(GetParam().command, GetParam().shell);
  std::optional<std::vector<std::string>> shown;
  if (found) {
    shown.emplace();
    for (const PathWord& word : *found) {
      if (word.unknowable) {
        shown->push_back("?" + word.path);
      } else if (path_word_outside(word, workspace, {workspace}, dir / "home")) {
        shown->push_back(word.path);
      }
    }
  }
  EXPECT_EQ(shown, GetParam().words);
}

using Words = std::vector<std::string>;

const WordsCase kWordsCases[] = {
    {"None", "ls -la src", Words{}},
    {"AbsoluteTildeAndDotDot", "cp /a ~/b ../c d/../e f..g", Words{"/a", "~/b", "../c", "d/../e"}},
    {"QuotesAndEscapesRemoved", "cat \"/et\"c/x '~/y' \\/z", Words{"/etc/x", "~/y", "/z"}},
    {"OperatorsEndWords", "cat x;cat /a|cat</b&&cat ~c", Words{"/a", "/b", "~c"}},
    {"OutputOperandsSkipped", "ls >/a 2>>/b &>/c >|/d 2>&1 /e", Words{"/e"}},
    {"InputOperandsKept", "cat < /a <>/b", Words{"/a", "/b"}},
    {"HereDocumentsSkipped", "cat <<EOF /x <<< /y", Words{"/x"}},
    {"ValueAfterEquals", "X=/a make --dir=../b -I/c", Words{"/a", "../b", "/c"}},
    {"Patterns", "cat .?/x .*/y ./*.txt src/* /etc/*.conf ~/* '.*' \\.* ~* src/*/../../x",
     Words{"?.?/x", "?.*/y", "src/*", "/etc/*.conf", "~/*", "?.*", "?~*", "src/*/../../x"}},
    {"Expansions", "cat $PWD/.. \"${OLDPWD}\"/x $HOME '$HOME' $? $1/x {a,b} x{}",
     Words{"?$PWD/..", "?${OLDPWD}/x", "?$HOME", "?$1/x", "?{a,b}"}},
    {"GluedValues", "cp -t/x -C../y -xvf/z -xC.. --opt=~/w -L", Words{"/x", "../y", "/y", "/z", "..", "~/w"}},
    {"PowerShellReading", "Get-Content ..\\secret.txt $HOME/x $null -Path:/etc/x .?/y",
     Words{"../secret.txt", "?$HOME/x", "/etc/x", "?.?/y"}, policy::CommandShell::PowerShellOrCmd},
    {"UnclosedQuoteCannotBeRead", "cat '/a b", std::nullopt},
    {"SubshellCannotBeRead", "(cat /a)", std::nullopt},
    {"Empty", "", Words{}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PathWords, ::testing::ValuesIn(kWordsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::tools::process
