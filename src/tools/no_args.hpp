#pragma once
// NoArgs: the argument record of a tool that takes no arguments. A missing value, null, {} and []
// are accepted; any key is refused ("unknown field `x`, there are no fields"), a non-empty array
// by its length, and any other JSON type with the reader's message naming "struct NoArgs".
#include <nlohmann/json.hpp>

#include <tuple>

#include "tools/args.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools {

struct NoArgs {};

template <>
struct RecordSpec<NoArgs> {
  static constexpr std::string_view name = "NoArgs";
  static constexpr std::string_view description = "";
  static auto fields() { return std::make_tuple(); }
};

/// The first step of a tool without arguments: nothing to read, only refusals to give.
Expected<NoArgs, ToolError> parse_no_args(const json& arguments);

/// The input schema of a tool without arguments: an object with no properties.
json no_args_schema();

}  // namespace quorvel::tools
