#pragma once
// One tool call from the relay, run as its own task: wait for a call slot, run the tool that
// dispatch found, queue its result for the relay.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "agent/dispatch.hpp"
#include "agent/link_config.hpp"
#include "agent/outgoing.hpp"
#include "common/semaphore.hpp"

namespace quorvel::agent {

/// Runs the call: takes a slot (waits are served in the order they began, so start the task on
/// the session's strand in arrival order), runs the tool's handler on a strand of its own, logs
/// "tool call" and queues the tool_result, holding the slot until the result is queued. A
/// result whose queue has closed (its session ended) is dropped. Cancelling the task (terminal
/// cancellation) stops it at its current wait: it then sends nothing and frees its slot.
asio::awaitable<void> run_tool_call(DispatchedCall call, std::shared_ptr<const LinkConfig> config,
                                    std::shared_ptr<OutgoingSender> outgoing, std::shared_ptr<common::Semaphore> slots);

/// The same, for a call that already holds its slot: runs the tool on the current executor, logs
/// the call and sends or queues its result, then gives the slot back.
asio::awaitable<void> serve_tool_call(DispatchedCall call, std::shared_ptr<const LinkConfig> config,
                                      std::shared_ptr<OutgoingSender> outgoing, common::SemaphorePermit slot);

}  // namespace quorvel::agent
