#pragma once
// quorvel_status: the program's name and version, the permission profile, the workspace roots and
// the output limits, read from the call's context. It touches nothing and asks nobody.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tools/args.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools {

inline constexpr std::string_view kStatusToolName = "quorvel_status";
inline constexpr std::string_view kProductName = "Quorvel";
inline constexpr std::string_view kProductVersion = QUORVEL_VERSION;

/// quorvel_status takes no arguments; any key is refused.
struct StatusArgs {};

template <>
struct RecordSpec<StatusArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() { return std::make_tuple(); }
};

/// The handler of quorvel_status.
asio::awaitable<ToolCallResult> quorvel_status(const ToolContext& context, json arguments);

/// Adds the quorvel_status definition to the registry.
void quorvel_status_definition(ToolRegistry& registry);

}  // namespace quorvel::tools
