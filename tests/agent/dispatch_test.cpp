/*
 * Runs tool-call frames through dispatch against the full tool catalogue. For each frame it checks
 * whether the call reaches a tool or is refused, what the refusal says, and whether the call is
 * answered at once. Refusals cover an unknown tool name and repeated keys in the arguments,
 * including repeats inside nested edit records and in arguments given as a list.
 */
#include "agent/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/protocol.hpp"
#include "tools/tool.hpp"

namespace quorvel::agent {
namespace {

LinkConfig with_catalogue() {
  LinkConfig config;
  config.registry = tools::build_registry();
  return config;
}

// Parses a relay frame and takes the ToolCall out of it. EXPECT_TRUE is used because gtest's
// ASSERT macros work only in functions returning void, and std::get throws if the frame held
// another message type.
ToolCall read_call(const std::string& frame) {
  auto message = read_relay_message(frame);
  EXPECT_TRUE(message.has_value()) << message.error();
  return std::get<ToolCall>(std::move(*message));
}

TEST(Dispatch, RefusesWhatCannotReachItsToolAndFindsTheRest) {
  struct Row {
    const char* name;
    std::string frame;
    const char* refusal;  // null: the tool of that name is found
    bool at_once;
  };
  // Prefix for the fs_edit frames; each row appends its arguments and the closing brace of the
  // frame.
  const std::string edit = R"({"type":"tool_call","call_id":1,"name":"fs_edit","arguments":)";
  const Row rows[] = {
      {"a known tool", edit + R"({"path":"a","edits":[]}})", nullptr, false},
      {"a tool that answers at once", R"({"type":"tool_call","call_id":1,"name":"quorvel_status","arguments":null})",
       nullptr, true},
      {"an unknown name", R"({"type":"tool_call","call_id":1,"name":"fs_raed","arguments":{}})",
       "unknown tool `fs_raed`", true},
      {"a key twice in the arguments", edit + R"({"path":"a","path":"b","edits":[]}})",
       "invalid arguments: duplicate field `path`", true},
      // An `edits` item is a record two levels down: its keys are checked like the top ones.
      {"a key twice in an edits item",
       edit + R"({"path":"a","edits":[{"old_text":"x","new_text":"y","old_text":"z"}]}})",
       "invalid arguments: duplicate field `old_text`", true},
      {"the same, arguments given as a list", edit + R"(["a",[{"old_text":"x","old_text":"z","new_text":"y"}]]})",
       "invalid arguments: duplicate field `old_text`", true},
  };
  const LinkConfig config = with_catalogue();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolCall call = read_call(row.frame);
    const DispatchedCall dispatched = dispatch(config, call);
    // The dispatched call carries the original call unchanged, whether it is refused or not.
    EXPECT_EQ(dispatched.call, call);
    // Only the known edit call is not answered at once; the status tool and every refusal are.
    EXPECT_EQ(answers_at_once(dispatched), row.at_once);
    if (row.refusal == nullptr) {
      ASSERT_NE(dispatched.tool, nullptr);
      EXPECT_EQ(dispatched.tool->name, call.name);
      EXPECT_FALSE(dispatched.refusal);
    } else {
      EXPECT_EQ(dispatched.tool, nullptr);
      ASSERT_TRUE(dispatched.refusal);
      EXPECT_EQ(dispatched.refusal->text(), row.refusal);
    }
  }
}

}  // namespace
}  // namespace quorvel::agent
