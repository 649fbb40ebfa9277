/*
 * Supplies the record reader's length message and adds "null" to a schema for optional members.
 */
#include "tools/args.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::tools::detail {

using nlohmann::json;

std::string record_length_text(std::string_view record_name, std::size_t fields) {
  // One field gets the singular form, e.g. "struct Args with 1 element".
  if (fields == 1) return fmt::format("struct {} with 1 element", record_name);
  return fmt::format("struct {} with {} elements", record_name, fields);
}

json nullable(json inner) {
  auto type = inner.find("type");
  // A schema without "type", such as a "$ref", cannot list null itself, so it goes in an "anyOf"
  // beside one.
  if (type == inner.end()) return json{{"anyOf", json::array({std::move(inner), json{{"type", "null"}}})}};
  if (type->is_string()) {
    *type = json::array({*type, "null"});
  } else if (type->is_array() && std::find(type->begin(), type->end(), json("null")) == type->end()) {
    // An array that already holds "null" is left as it is, so it is never listed twice.
    type->push_back("null");
  }
  return inner;
}

}  // namespace quorvel::tools::detail
