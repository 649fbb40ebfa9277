/*
 * Tests the clipboard_read and clipboard_write tools against an in-memory clipboard that the
 * fixture installs through set_clipboard before each test and removes after it. Each call runs the
 * tool's call function to completion on its own one-thread runtime. The tests set the fake's text
 * and failure fields directly to arrange what the tools see, and read them back to check what the
 * tools left behind. Covered are character counting on write, cutting long reads to the output
 * budget, the error text for each failure kind, approval and refusal per profile, and argument
 * validation.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "common/runtime.hpp"
#include "support/recording_approver.hpp"
#include "support/tool_context.hpp"
#include "tools/desktop_services.hpp"
#include "tools/output_limits.hpp"
#include "tools/system/clipboard_read.hpp"
#include "tools/system/clipboard_write.hpp"

namespace quorvel::tools::system {
namespace {

// A clipboard in memory, or one that fails every operation the same way.
class FakeClipboard : public Clipboard {
 public:
  // A set failure wins over any stored text; with neither, a read reports NoText, which is how an
  // empty clipboard looks.
  Expected<std::string, ClipboardFailure> read_text() override {
    std::lock_guard lock(mutex_);
    if (failure) return unexpected(*failure);
    if (!text) return unexpected(ClipboardFailure{ClipboardFailure::Kind::NoText, {}});
    return *text;
  }
  // Writing does not clear a set failure, so once failure is set both directions fail alike.
  Expected<void, ClipboardFailure> write_text(std::string_view written) override {
    std::lock_guard lock(mutex_);
    if (failure) return unexpected(*failure);
    text = std::string(written);
    return {};
  }

  std::mutex mutex_;
  std::optional<std::string> text;
  std::optional<ClipboardFailure> failure;
};

// Installs a fake clipboard for one test and removes it afterwards.
class ClipboardTools : public ::testing::Test {
 protected:
  void SetUp() override { set_clipboard(fake_); }
  // Clearing the global clipboard keeps a later test from finding this fake still installed.
  void TearDown() override { set_clipboard(nullptr); }

  static ToolCallResult read(const ToolContext& ctx, json arguments = nullptr) {
    common::Runtime runtime(1);
    return runtime.block_on(clipboard_read_call(ctx, std::move(arguments)));
  }
  static ToolCallResult write(const ToolContext& ctx, json arguments) {
    common::Runtime runtime(1);
    return runtime.block_on(clipboard_write_call(ctx, std::move(arguments)));
  }

  std::shared_ptr<FakeClipboard> fake_ = std::make_shared<FakeClipboard>();
};

TEST_F(ClipboardTools, WriteCountsCharactersAndReadReturnsTheText) {
  const auto ctx = test::make_tool_context(PermissionProfile::FullAccess);
  struct Row {
    const char* name;
    std::string text;
    const char* answer;
  };
  // Counts are characters, not bytes: the accented word is 6 bytes but 5 characters, the emoji 4
  // bytes but 1, and in "a\r\nb\n" the carriage return counts as a character of its own, giving 5.
  const Row rows[] = {
      {"accented", "h\xc3\xa9llo", "Copied 5 characters to the clipboard"},
      {"empty", "", "Copied 0 characters to the clipboard"},
      {"one emoji, plural kept", "\xf0\x9f\x98\x80", "Copied 1 characters to the clipboard"},
      {"lines", "a\r\nb\n", "Copied 5 characters to the clipboard"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto written = write(ctx, {{"text", row.text}});
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(written->text, row.answer);
    // The fake holds exactly what was written, byte for byte, and the read returns the same bytes.
    EXPECT_EQ(fake_->text, row.text);
    auto back = read(ctx);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->text, row.text);
    EXPECT_TRUE(back->content.empty());
  }
}

TEST_F(ClipboardTools, LongTextIsCutToTheOutputBudget) {
  const auto ctx = test::make_tool_context(PermissionProfile::FullAccess);
  // Sizes exactly at the budget, one byte over it, and 1 MiB; these reads also show that an empty
  // object is accepted as arguments.
  for (const std::size_t size : {kMaxOutputBytes, kMaxOutputBytes + 1, std::size_t{1} << 20}) {
    fake_->text = std::string(size, 'x');
    auto back = read(ctx, json::object());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->text, truncate_output(*fake_->text, kMaxOutputBytes)) << size;
    // truncate_output may add up to 64 bytes beyond the budget, so the check allows that margin.
    EXPECT_LE(back->text.size(), kMaxOutputBytes + 64) << size;
  }
}

TEST_F(ClipboardTools, FacilityFailuresCarryTheirTexts) {
  const auto ctx = test::make_tool_context(PermissionProfile::FullAccess);
  using Kind = ClipboardFailure::Kind;
  struct Row {
    std::optional<ClipboardFailure> failure;
    const char* text;
  };
  // The first row, with no failure and no text, is the empty clipboard, which only reading can
  // hit.
  const Row rows[] = {
      {std::nullopt, "The clipboard contents were not available in the requested format or the clipboard is empty."},
      {ClipboardFailure{Kind::Occupied, {}},
       "The native clipboard is not accessible due to being held by another party."},
      {ClipboardFailure{Kind::Conversion, {}},
       "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
       "appropriate format."},
      {ClipboardFailure{Kind::Unsupported, {}},
       "The selected clipboard is not supported with the current system configuration."},
      {ClipboardFailure{Kind::Other, "the owner went away"},
       "Unknown error while interacting with the clipboard: the owner went away"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    fake_->failure = row.failure;
    fake_->text.reset();
    auto back = read(ctx);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().text(), std::string("cannot read the clipboard: ") + row.text);
    // With no failure set a write would succeed, so the write check is skipped for the
    // empty-clipboard row.
    if (!row.failure) continue;
    auto written = write(ctx, {{"text", "x"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), std::string("cannot write the clipboard: ") + row.text);
  }

  // Nothing installed: a computer without a display.
  set_clipboard(nullptr);
  auto back = read(ctx);
  ASSERT_FALSE(back);
  EXPECT_EQ(
      back.error().text(),
      "cannot read the clipboard: The selected clipboard is not supported with the current system configuration.");
  auto written = write(ctx, {{"text", "x"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(),
            "cannot write the clipboard: The selected clipboard is not supported with the current system "
            "configuration.");
}

TEST_F(ClipboardTools, GateAndArguments) {
  fake_->text = "secret";
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Rejected);
  const auto developer = test::make_tool_context(PermissionProfile::Developer, {}, approver);
  const auto read_only = test::make_tool_context(PermissionProfile::ReadOnly, {}, approver);

  // Developer: reading is asked every time, writing never.
  auto asked = read(developer);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().kind(), ToolError::Kind::Rejected);
  // The request names the tool, a short summary and High risk.
  ASSERT_EQ(approver->requests().size(), 1u);
  EXPECT_EQ(approver->requests()[0].tool, "clipboard_read");
  EXPECT_EQ(approver->requests()[0].summary, "Read the clipboard");
  EXPECT_EQ(approver->requests()[0].risk, Risk::High);
  approver->set_answer(ApprovalOutcome::Approved);
  // An empty JSON array is accepted as no arguments, like null.
  auto approved = read(developer, json::array());
  ASSERT_TRUE(approved) << approved.error().text();
  EXPECT_EQ(approved->text, "secret");
  ASSERT_TRUE(write(developer, {{"text", "mine"}}));
  // Only the two reads produced requests; the approved write added none.
  EXPECT_EQ(approver->requests().size(), 2u);

  // Read-only: both refused, the clipboard untouched.
  for (auto result : {read(read_only), write(read_only, {{"text", "theirs"}})}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ToolError::Kind::Refused);
  }
  EXPECT_EQ(fake_->text, "mine");

  const auto full = test::make_tool_context(PermissionProfile::FullAccess);
  struct Row {
    bool reading;
    json arguments;
    const char* error;
  };
  // These run under FullAccess, so no approval step sits in front of the argument check; a read
  // takes no fields, while a write takes exactly one string field named text.
  const Row rows[] = {
      {true, {{"x", 1}}, "invalid arguments: unknown field `x`, there are no fields"},
      {false, json::object(), "invalid arguments: missing field `text`"},
      {false, {{"text", "a"}, {"x", 1}}, "invalid arguments: unknown field `x`, expected `text`"},
      {false, {{"text", 5}}, "invalid arguments: invalid type: integer `5`, expected a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments.dump());
    auto result = row.reading ? read(full, row.arguments) : write(full, row.arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), row.error);
  }
  // None of the rejected writes reached the clipboard.
  EXPECT_EQ(fake_->text, "mine");
}

}  // namespace
}  // namespace quorvel::tools::system
