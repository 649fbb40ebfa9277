#include "tools/no_args.hpp"

#include <gtest/gtest.h>

namespace quorvel::tools {
namespace {

TEST(NoArgs, AcceptsOnlyEmptyArguments) {
  struct Case {
    const char* name;
    json arguments;
    const char* error;  // null when accepted
  };
  const Case cases[] = {
      {"null", nullptr, nullptr},
      {"empty object", json::object(), nullptr},
      {"empty array", json::array(), nullptr},
      {"a key", json{{"x", 1}}, "invalid arguments: unknown field `x`, there are no fields"},
      {"a null key", json{{"verbose", nullptr}}, "invalid arguments: unknown field `verbose`, there are no fields"},
      {"non-empty array", json::array({1, 2}), "invalid arguments: invalid length 2, expected fewer elements in array"},
      {"string", "all", "invalid arguments: invalid type: string \"all\", expected struct NoArgs"},
      {"number", 3, "invalid arguments: invalid type: integer `3`, expected struct NoArgs"},
      {"boolean", true, "invalid arguments: invalid type: boolean `true`, expected struct NoArgs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_no_args(c.arguments);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << parsed.error().text();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind(), ToolError::Kind::InvalidArguments);
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
  EXPECT_EQ(no_args_schema().dump(), R"({"additionalProperties":false,"type":"object"})");
}

}  // namespace
}  // namespace quorvel::tools
