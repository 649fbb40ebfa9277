/*
 * Tests the quorvel_status tool end to end. Each case builds a tool context holding a policy
 * snapshot of workspace roots and a permission profile, looks the tool up in a fresh registry, and
 * runs its handler to completion on a one-thread runtime. The checks cover the plain text report
 * for each profile, the structured JSON value beside it, and the rule that the tool takes no
 * arguments at all.
 */
#include "tools/status.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"

namespace quorvel::tools {
namespace {

using policy::PermissionProfile;

ToolContext context_with(std::vector<std::filesystem::path> roots, PermissionProfile profile) {
  ToolContext context;
  context.policy = std::make_shared<const PolicySnapshot>(PolicySnapshot{std::move(roots), profile});
  return context;
}

ToolCallResult call_status(const ToolContext& context, json arguments) {
  auto registry = build_registry();
  // A registry without the tool becomes an ordinary error result, so the test fails on its
  // assertion with this message instead of dereferencing null.
  const ToolDefinition* status = registry->find("quorvel_status");
  if (status == nullptr) return unexpected(ToolError::message("quorvel_status is not registered"));
  common::Runtime runtime(1);
  return runtime.block_on(status->handler(context, std::move(arguments)));
}

TEST(QuorvelStatus, TextForEachProfileAndRoots) {
  struct Case {
    std::vector<std::filesystem::path> roots;
    PermissionProfile profile;
    const char* text;
  };
  // The expected texts end without a trailing newline, and 49152 bytes is 48 KiB.
  const Case cases[] = {
      {{},
       PermissionProfile::ReadOnly,
       "Quorvel 0.1.0\nProfile: read-only\nWorkspace roots: none (every path is outside the workspace)\n"
       "Output limit: 49152 bytes per call"},
      {{"/home/ana/Documents", "/srv/project x"},
       PermissionProfile::Developer,
       "Quorvel 0.1.0\nProfile: developer\nWorkspace roots:\n  /home/ana/Documents\n  /srv/project x\n"
       "Output limit: 49152 bytes per call"},
      // A root that is not UTF-8 is shown lossily.
      {{"/data/caf\xe9"},
       PermissionProfile::FullAccess,
       "Quorvel 0.1.0\nProfile: full-access\nWorkspace roots:\n  /data/caf\uFFFD\nOutput limit: 49152 bytes per call"},
  };
  for (const auto& c : cases) {
    // A null argument value counts as no arguments and is accepted.
    auto output = call_status(context_with(c.roots, c.profile), json(nullptr));
    ASSERT_TRUE(output.has_value()) << output.error().text();
    EXPECT_EQ(output->text, c.text);
    EXPECT_TRUE(output->content.empty());
    ASSERT_TRUE(output->structured.has_value());
    EXPECT_NO_THROW((void)output->structured->dump());
  }
}

TEST(QuorvelStatus, StructuredValue) {
  auto two = call_status(context_with({"/home/ana/Documents", "/srv/p"}, PermissionProfile::Developer), json::object());
  ASSERT_TRUE(two.has_value()) << two.error().text();
  // The keys come out in alphabetical order, as the JSON object stores them; 16777216 bytes is 16
  // MiB.
  EXPECT_EQ(two->structured->dump(),
            R"({"limits":{"max_entries":1000,"max_file_bytes":16777216,"max_output_bytes":49152},)"
            R"("profile":"developer","version":"0.1.0","workspace_roots":["/home/ana/Documents","/srv/p"]})");

  auto none = call_status(context_with({}, PermissionProfile::FullAccess), json::object());
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(none->structured->at("workspace_roots"), json::array());
  EXPECT_EQ(none->structured->at("profile"), "full-access");
}

TEST(QuorvelStatus, RefusesAnyArgument) {
  // Even a field whose value is null is rejected, because only its presence matters.
  for (const char* arguments : {R"({"x": 1})", R"({"x": null})"}) {
    auto result = call_status(context_with({}, PermissionProfile::Developer), json::parse(arguments));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "invalid arguments: unknown field `x`, there are no fields");
  }
}

}  // namespace
}  // namespace quorvel::tools
