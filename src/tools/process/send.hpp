#pragma once
// process_send: types text and keys into a session and answers with the output it produces.
// In an interactive shell, every command line that a send submits is classified whole.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "tools/process/session.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::process {

/// The handler of process_send.
asio::awaitable<ToolCallResult> process_send_call(std::shared_ptr<SessionTable> table, const ToolContext& context,
                                                  json arguments);

/// Adds the process_send definition, holding the shared session table, to the registry.
void process_send_definition(ToolRegistry& registry, std::shared_ptr<SessionTable> table);

}  // namespace quorvel::tools::process
