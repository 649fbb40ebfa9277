#pragma once
// quorvel_status: the program's name and version, the permission profile, the workspace roots and
// the output limits, read from the call's context. It touches nothing and asks nobody.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tools/tool.hpp"

namespace quorvel::tools {

/// The handler of quorvel_status.
asio::awaitable<ToolCallResult> quorvel_status_call(const ToolContext& context, json arguments);

/// Adds the quorvel_status definition to the registry.
void quorvel_status_definition(ToolRegistry& registry);

}  // namespace quorvel::tools
