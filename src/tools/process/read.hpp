#pragma once
// process_read: the output a session produced since it was last read, optionally waiting.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "tools/process/session.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::process {

/// The handler of process_read.
asio::awaitable<ToolCallResult> process_read_call(std::shared_ptr<SessionTable> table, const ToolContext& context,
                                                  json arguments);

/// Adds the process_read definition, holding the shared session table, to the registry.
void process_read_definition(ToolRegistry& registry, std::shared_ptr<SessionTable> table);

}  // namespace quorvel::tools::process
