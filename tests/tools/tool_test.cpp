/*
 * Tests that turn tool outputs and tool errors into ToolResult values, check the display text of
 * each ToolError kind, and check the ordering and replacement rules of ToolRegistry. Each test
 * builds its inputs directly and compares them against literal expectations, and no state is
 * shared between tests.
 */
#include "tools/tool.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvel::tools {
namespace {

// This image item is shared by the table cases and is only compared for equality.
const ImageContent kImage{"iVBORw0KGgo=", "image/png"};

TEST(ToolResult, FromOutput) {
  struct Case {
    const char* what;
    ToolOutput output;
    std::vector<ContentItem> content;
  };
  // The cases show that to_result puts the text first as a TextContent item and then the output's
  // items in order, and that it drops the text item when the text is empty.
  const Case cases[] = {
      {"text first, then the items", {"done", {kImage}, std::nullopt}, {TextContent{"done"}, kImage}},
      {"empty text and an image: only the image", {"", {kImage}, std::nullopt}, {kImage}},
      {"empty text and no items: no content", {"", {}, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    ToolResult result = to_result(c.output);
    EXPECT_EQ(result.content, c.content) << c.what;
    EXPECT_FALSE(result.is_error) << c.what;
    EXPECT_FALSE(result.structured.has_value()) << c.what;
  }
  // The third ToolOutput field is carried over unchanged as result.structured, while the table
  // cases above leave it empty and expect no structured value.
  ToolResult with_value = to_result(ToolOutput{"t", {}, json{{"a", 1}}});
  EXPECT_EQ(with_value.structured, json({{"a", 1}}));
}

TEST(ToolResult, FromErrorIsOneTextItem) {
  // Even an empty message still gives exactly one text item, so an error result always carries
  // content and is flagged as an error.
  for (const ToolError& error : {ToolError::message(""), ToolError::unknown_tool("fs_nope")}) {
    ToolResult result = to_result(error);
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0], ContentItem(TextContent{error.text()}));
    EXPECT_TRUE(result.is_error);
    EXPECT_FALSE(result.structured.has_value());
  }
}

TEST(ToolError, DisplayTexts) {
  const std::pair<ToolError, const char*> cases[] = {
      {ToolError::invalid_arguments("missing field `path`"), "invalid arguments: missing field `path`"},
      {ToolError::unknown_tool("fs_nope"), "unknown tool `fs_nope`"},
      {ToolError::refused(),
       "The device is in the Read-only profile. The user can switch to the Developer profile from the Quorvel tray "
       "menu."},
      {ToolError::rejected(), "the user rejected this action; do not retry it unless the user asks"},
      {ToolError::timed_out(), "the approval request timed out; ask the user to approve it on their device and retry"},
      {ToolError::unavailable(),
       "this action needs the user's approval, but no approval channel is available in this mode; ask the user to "
       "perform it or to change the Quorvel profile"},
      {ToolError::message("as it stands"), "as it stands"},
      {ToolError::io("cannot read /w/a", common::IoError::from_errno(ENOENT)),
       "cannot read /w/a: No such file or directory (os error 2)"},
  };
  // The io case appends the OS error's description and number after a colon, as in ": No such file
  // or directory (os error 2)" for ENOENT.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// Only name and title are set, and the title is what lets the replacement test tell two inserts of
// the same name apart.
ToolDefinition named(std::string name, std::string title = "") {
  ToolDefinition definition;
  definition.name = std::move(name);
  definition.title = std::move(title);
  return definition;
}

TEST(ToolRegistry, ByteOrderAndReplacement) {
  ToolRegistry registry;
  // The expected order is plain byte order: 'Z' (0x5A) sorts before 'a', and in "fs_Read" versus
  // "fs__x" versus "fs_read", 'R' (0x52) < '_' (0x5F) < 'r' (0x72).
  for (const char* name : {"fs_read", "fs_read_more", "Zeta", "fs_Read", "fs__x", "a"}) registry.insert(named(name));
  // Inserting a name that already exists replaces its entry instead of adding another, so six
  // names stay six and the later title wins.
  registry.insert(named("fs_read", "second"));
  std::vector<std::string> order;
  for (const auto& [name, definition] : registry) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"Zeta", "a", "fs_Read", "fs__x", "fs_read", "fs_read_more"}));
  ASSERT_NE(registry.find("fs_read"), nullptr);
  EXPECT_EQ(registry.find("fs_read")->title, "second");
  // Lookup is case-sensitive, so a name that differs only in case finds nothing.
  EXPECT_EQ(registry.find("FS_READ"), nullptr);
}

}  // namespace
}  // namespace quorvel::tools
