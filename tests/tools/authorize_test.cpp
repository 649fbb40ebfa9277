#include "tools/authorize.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"

namespace quorvel::tools {
namespace {

namespace fs = std::filesystem;
using test::RecordingApprover;

const std::string kRefused =
    "The device is in the Read-only profile. The user can switch to the Developer profile from the Quorvel tray menu.";
const std::string kRejected = "the user rejected this action; do not retry it unless the user asks";
const std::string kTimedOut = "the approval request timed out; ask the user to approve it on their device and retry";
const std::string kUnavailable =
    "this action needs the user's approval, but no approval channel is available in this mode; ask the user to "
    "perform it or to change the Quorvel profile";

/// The gate's answer as the assistant would read it: "" for allowed, else the error text.
std::string gate(common::Runtime& runtime, const ToolContext& ctx, Risk risk, bool outside,
                 std::shared_ptr<std::atomic<int>> summaries) {
  auto result = runtime.block_on(authorize_action(
      ctx, "fs_write",
      [summaries] {
        ++*summaries;
        return std::string("Write to /w/a.txt");
      },
      risk, outside));
  return result ? std::string() : result.error().text();
}

TEST(Authorize, FollowsTheProfileRiskAndPlaceTable) {
  enum Verdict { Allow, Ask, Refuse };
  struct Case {
    PermissionProfile profile;
    Risk risk;
    bool outside;
    Verdict verdict;
  };
  using P = PermissionProfile;
  const std::vector<Case> cases = {
      {P::ReadOnly, Risk::Read, false, Allow},    {P::ReadOnly, Risk::Read, true, Ask},
      {P::ReadOnly, Risk::Write, false, Refuse},  {P::ReadOnly, Risk::Write, true, Refuse},
      {P::ReadOnly, Risk::High, false, Refuse},   {P::ReadOnly, Risk::High, true, Refuse},
      {P::Developer, Risk::Read, false, Allow},   {P::Developer, Risk::Read, true, Ask},
      {P::Developer, Risk::Write, false, Allow},  {P::Developer, Risk::Write, true, Ask},
      {P::Developer, Risk::High, false, Ask},     {P::Developer, Risk::High, true, Ask},
      {P::FullAccess, Risk::Read, false, Allow},  {P::FullAccess, Risk::Read, true, Allow},
      {P::FullAccess, Risk::Write, false, Allow}, {P::FullAccess, Risk::Write, true, Allow},
      {P::FullAccess, Risk::High, false, Allow},  {P::FullAccess, Risk::High, true, Allow},
  };
  common::Runtime runtime(2);
  // Each asking case settles with the approver's answer; allowed and refused cases never ask.
  const std::vector<std::pair<ApprovalOutcome, std::string>> answers = {{ApprovalOutcome::Approved, ""},
                                                                        {ApprovalOutcome::Rejected, kRejected},
                                                                        {ApprovalOutcome::TimedOut, kTimedOut},
                                                                        {ApprovalOutcome::Unavailable, kUnavailable}};
  for (const auto& [answer, asked_text] : answers) {
    for (const auto& c : cases) {
      const std::string label = fmt::format("{} {} outside={} answer={}", policy::profile_text(c.profile),
                                            policy::risk_text(c.risk), c.outside, static_cast<int>(answer));
      auto approver = std::make_shared<RecordingApprover>(answer);
      const auto ctx = test::make_tool_context(c.profile, {"/w"}, approver);
      auto summaries = std::make_shared<std::atomic<int>>(0);

      const std::string text = gate(runtime, ctx, c.risk, c.outside, summaries);
      // Refused here exactly when refused in either place, as a tool may ask before it knows.
      EXPECT_EQ(refused_by_profile(ctx, c.risk), c.verdict == Refuse) << label;

      const auto requests = approver->requests();
      if (c.verdict == Ask) {
        EXPECT_EQ(text, asked_text) << label;
        ASSERT_EQ(requests.size(), 1u) << label;
        EXPECT_EQ(requests[0].tool, "fs_write") << label;
        EXPECT_EQ(requests[0].summary, "Write to /w/a.txt") << label;
        EXPECT_EQ(requests[0].risk, c.risk) << label;
        EXPECT_EQ(*summaries, 1) << label;
      } else {
        EXPECT_EQ(text, c.verdict == Allow ? "" : kRefused) << label;
        EXPECT_TRUE(requests.empty()) << label;
        EXPECT_EQ(*summaries, 0) << label;  // the summary is built only when asking
      }
    }
  }
}

TEST(Authorize, WithoutAnApproverAskingIsUnavailable) {
  common::Runtime runtime(2);
  auto ctx = test::make_tool_context(PermissionProfile::Developer);
  ctx.approver.reset();
  auto summaries = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(gate(runtime, ctx, Risk::High, false, summaries), kUnavailable);
  EXPECT_EQ(gate(runtime, ctx, Risk::Write, false, summaries), "");
}

// A summary built from the assistant's text cannot be made to read as another one: what would
// break the line, hide text or reorder it is shown as an escape; the rest, other scripts
// included, is shown as it is.
TEST(Authorize, SummaryShowsHiddenCharactersAsEscapes) {
  struct Row {
    std::string name;
    std::string summary;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"newline", "Write to /w/a\nRead /w/b", "Write to /w/a\\nRead /w/b"},
      {"carriage return", "Write to /w/a\rRead /w/b", "Write to /w/a\\rRead /w/b"},
      {"tab", "a\tb", "a\\tb"},
      {"escape sequence", "rm x\x1B[2K\x1B[1Aecho hi", "rm x\\u{1B}[2K\\u{1B}[1Aecho hi"},
      {"delete and C1 controls", "a\x7F\u0085\u009Bb", "a\\u{7F}\\u{85}\\u{9B}b"},
      {"right-to-left override", "Write to /w/\u202Etxt.exe", "Write to /w/\\u{202E}txt.exe"},
      {"isolates and marks", "\u2066a\u2069\u200F\u061C", "\\u{2066}a\\u{2069}\\u{200F}\\u{61C}"},
      {"zero-width characters", "r\u200Bm \u200C\u200D\u2060\uFEFF",
       "r\\u{200B}m \\u{200C}\\u{200D}\\u{2060}\\u{FEFF}"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      {"plain non-ASCII", "Write to /w/café/日本語 ü\u00A0x", "Write to /w/café/日本語 ü\u00A0x"},
      {"ill-formed bytes are left for the lossy step", "a\xFF\xC3", "a\xFF\xC3"},
  };
  common::Runtime runtime(2);
  for (const Row& row : rows) {
    auto approver = std::make_shared<RecordingApprover>();
    const auto ctx = test::make_tool_context(PermissionProfile::Developer, {"/w"}, approver);
    auto result = runtime.block_on(authorize_action(
        ctx, "shell_run", [&row] { return row.summary; }, Risk::High, false));
    EXPECT_TRUE(result.has_value()) << row.name;
    const auto requests = approver->requests();
    ASSERT_EQ(requests.size(), 1u) << row.name;
    EXPECT_EQ(requests[0].summary, row.shown) << row.name;
  }
}

class AuthorizePath : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("w/a.txt");
    tree.file("outside/secret.txt");
    fs::create_directory_symlink("../outside", tree / "w/out");
    fs::create_symlink("../outside/new.txt", tree / "w/dangle");
    root = tree / "w";
  }

  /// Resolves `input` in a developer context and passes it through the per-path gate with risk
  /// write: returns the requests the user saw.
  std::vector<ApprovalRequest> write_through(std::string_view input) {
    auto approver = std::make_shared<RecordingApprover>();
    const auto ctx = test::make_tool_context(PermissionProfile::Developer, {root}, approver);
    auto resolved = resolve_tool_path(ctx, std::string(input));
    EXPECT_TRUE(resolved.has_value()) << input;
    if (!resolved) return {};
    auto result = runtime.block_on(authorize(ctx, "fs_write", "Write to", *resolved, Risk::Write));
    EXPECT_TRUE(result.has_value()) << input;
    return approver->requests();
  }

  test::TempDir tree;
  fs::path root;
  common::Runtime runtime{2};
};

TEST_F(AuthorizePath, AsksForPathsOutsideAndNamesWhereTheActionLands) {
  EXPECT_TRUE(write_through("a.txt").empty());
  EXPECT_TRUE(write_through("new/b.txt").empty());

  const auto outside = write_through((tree / "outside/x.txt").string());
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].summary, "Write to " + (tree / "outside/x.txt").string());

  // A link inside the root that points outside: the summary names the target, not the link.
  const auto linked = write_through("out/secret.txt");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].summary, "Write to " + (tree / "outside/secret.txt").string());
  EXPECT_EQ(linked[0].risk, Risk::Write);

  // A dangling link would create its target outside: it is asked like the target itself.
  const auto dangling = write_through("dangle");
  ASSERT_EQ(dangling.size(), 1u);
  EXPECT_EQ(dangling[0].summary, "Write to " + (tree / "outside/new.txt").string());
}

TEST_F(AuthorizePath, ShowsNamesThatAreNotUtf8Lossily) {
  auto approver = std::make_shared<RecordingApprover>();
  const auto ctx = test::make_tool_context(PermissionProfile::ReadOnly, {root}, approver);
  const policy::ResolvedPath path{tree / "outside/caf\xE9.txt", false};
  auto result = runtime.block_on(authorize(ctx, "fs_read", "Read", path, Risk::Read));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(approver->requests().size(), 1u);
  EXPECT_EQ(approver->requests()[0].summary, "Read " + (tree / "outside/caf").string() + "\xEF\xBF\xBD.txt");
}

TEST_F(AuthorizePath, ResolveToolPathDefaultsToTheFirstRoot) {
  const auto ctx = test::make_tool_context(PermissionProfile::Developer, {root, tree / "outside"});
  auto first = resolve_tool_path(ctx, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (policy::ResolvedPath{root, true}));

  auto given = resolve_tool_path(ctx, "outside/../a.txt");
  ASSERT_FALSE(given.has_value());
  EXPECT_EQ(given.error().kind(), ToolError::Kind::Path);
  EXPECT_EQ(given.error().text(), "`outside/../a.txt` uses `..` below a directory that does not exist");

  const auto rootless = test::make_tool_context(PermissionProfile::Developer);
  auto missing = resolve_tool_path(rootless, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ToolError::Kind::InvalidArguments);
  EXPECT_EQ(missing.error().text(), "invalid arguments: `path` is required because no workspace root is configured");
  auto relative = resolve_tool_path(rootless, "a.txt");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().text(), "`a.txt` is relative and no workspace root is configured; use an absolute path");
}

}  // namespace
}  // namespace quorvel::tools
