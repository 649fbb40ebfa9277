/*
 * Both functions hand NoArgs and its empty field list to the generic argument reader and schema
 * builder.
 */
#include "tools/no_args.hpp"

namespace quorvel::tools {

Expected<NoArgs, ToolError> parse_no_args(const json& arguments) { return parse_args<NoArgs>(arguments); }

json no_args_schema() { return input_schema_for<NoArgs>(); }

}  // namespace quorvel::tools
