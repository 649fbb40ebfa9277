/*
 * Builds and formats tool errors, keeps the name-ordered catalogue, and turns handler outcomes
 * into wire results. A ToolError holds a kind, a detail string and, for Path and Io, a source
 * value; text() composes the message the assistant reads from these. describe() walks the registry
 * in name order, and the two to_result overloads map success and failure onto ToolResult.
 */
#include "tools/tool.hpp"

#include <fmt/format.h>

namespace quorvel::tools {

ToolError ToolError::invalid_arguments(std::string message) {
  return ToolError(Kind::InvalidArguments, std::move(message));
}
ToolError ToolError::unknown_tool(std::string name) { return ToolError(Kind::UnknownTool, std::move(name)); }
// A Path error carries no detail; its whole text comes from the stored PathError.
ToolError ToolError::path(policy::PathError error) {
  ToolError result(Kind::Path, {});
  result.source_ = std::move(error);
  return result;
}
// The fixed read-only message becomes the detail, so text() returns it unchanged.
ToolError ToolError::refused() { return ToolError(Kind::Refused, std::string(kReadOnlyRefusal)); }
// Rejected, TimedOut and Unavailable carry no detail, because their texts are fixed in text().
ToolError ToolError::rejected() { return ToolError(Kind::Rejected, {}); }
ToolError ToolError::timed_out() { return ToolError(Kind::TimedOut, {}); }
ToolError ToolError::unavailable() { return ToolError(Kind::Unavailable, {}); }
ToolError ToolError::message(std::string text) { return ToolError(Kind::Message, std::move(text)); }
ToolError ToolError::io(std::string context, common::IoError source) {
  ToolError result(Kind::Io, std::move(context));
  result.source_ = std::move(source);
  return result;
}

// std::get on source_ cannot throw here: the constructor is private, and only path() and io()
// create those kinds, each setting the matching alternative.
std::string ToolError::text() const {
  switch (kind_) {
    case Kind::InvalidArguments: return fmt::format("invalid arguments: {}", detail_);
    case Kind::UnknownTool: return fmt::format("unknown tool `{}`", detail_);
    case Kind::Path: return std::get<policy::PathError>(source_).text();
    case Kind::Refused:
    case Kind::Message: return detail_;
    case Kind::Rejected: return "the user rejected this action; do not retry it unless the user asks";
    case Kind::TimedOut: return "the approval request timed out; ask the user to approve it on their device and retry";
    case Kind::Unavailable:
      return "this action needs the user's approval, but no approval channel is available in this mode; ask "
             "the user to perform it or to change the Quorvel profile";
    case Kind::Io: return fmt::format("{}: {}", detail_, std::get<common::IoError>(source_).text());
  }
  // Reached only for a value outside the enum, where the raw detail is returned.
  return detail_;
}

const policy::PathError* ToolError::path_error() const noexcept { return std::get_if<policy::PathError>(&source_); }

const common::IoError* ToolError::io_error() const noexcept { return std::get_if<common::IoError>(&source_); }

// The name is copied first so the key does not depend on reading definition.name in the same call
// that moves definition. insert_or_assign makes a duplicate name replace the earlier entry.
void ToolRegistry::insert(ToolDefinition definition) {
  std::string name = definition.name;
  tools_.insert_or_assign(std::move(name), std::move(definition));
}

const ToolDefinition* ToolRegistry::find(std::string_view name) const {
  // The transparent std::less<> lets a string_view be looked up without building a std::string.
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : &it->second;
}

std::vector<ToolDescriptor> describe(const ToolRegistry& registry) {
  std::vector<ToolDescriptor> descriptors;
  descriptors.reserve(registry.size());
  for (const auto& [name, definition] : registry) {
    // A definition without a schema is described with an empty JSON object.
    descriptors.push_back(ToolDescriptor{definition.name, definition.title, definition.description,
                                         definition.input_schema ? *definition.input_schema : json::object(),
                                         definition.annotations});
  }
  return descriptors;
}

ToolResult to_result(ToolOutput output) {
  ToolResult result;
  result.content.reserve(output.content.size() + 1);
  // An empty text adds no item, so the result may hold only the content items, or none at all.
  if (!output.text.empty()) result.content.emplace_back(TextContent{std::move(output.text)});
  for (auto& item : output.content) result.content.push_back(std::move(item));
  result.structured = std::move(output.structured);
  result.is_error = false;
  return result;
}

ToolResult to_result(const ToolError& error) {
  ToolResult result;
  // A failure never carries structured content.
  result.content.emplace_back(TextContent{error.text()});
  result.is_error = true;
  return result;
}

}  // namespace quorvel::tools
