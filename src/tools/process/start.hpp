#pragma once
// process_start: opens a terminal session running a program, or an interactive shell, and answers
// with its id and first output.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "tools/process/session.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::process {

/// The handler of process_start.
asio::awaitable<ToolCallResult> process_start_call(std::shared_ptr<SessionTable> table, const ToolContext& context,
                                                   json arguments);

/// Adds the process_start definition, holding the shared session table, to the registry.
void process_start_definition(ToolRegistry& registry, std::shared_ptr<SessionTable> table);

}  // namespace quorvel::tools::process
