#pragma once
// process_stop: ends a session with everything it started and answers with its last output.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "tools/process/session.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::process {

/// The handler of process_stop.
asio::awaitable<ToolCallResult> process_stop_call(std::shared_ptr<SessionTable> table, const ToolContext& context,
                                                  json arguments);

/// Adds the process_stop definition, holding the shared session table, to the registry.
void process_stop_definition(ToolRegistry& registry, std::shared_ptr<SessionTable> table);

}  // namespace quorvel::tools::process
