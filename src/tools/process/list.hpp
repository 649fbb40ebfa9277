#pragma once
// process_list: the open sessions with their status.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "tools/process/session.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::process {

/// The handler of process_list.
asio::awaitable<ToolCallResult> process_list_call(std::shared_ptr<SessionTable> table, const ToolContext& context,
                                                  json arguments);

/// Adds the process_list definition, holding the shared session table, to the registry.
void process_list_definition(ToolRegistry& registry, std::shared_ptr<SessionTable> table);

}  // namespace quorvel::tools::process
