#pragma once
// Dispatch: what becomes of each tool call the session reads. The tool is looked up once here
// and its definition handed on; a call that cannot reach its tool (unknown name, a duplicated
// argument) gets its answer from here. A call that answers at once and finds a slot free is
// served by the session's reader itself; every other call becomes a task of its own, kept in the
// session's cancel table until it ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "agent/link_config.hpp"
#include "agent/outgoing.hpp"
#include "agent/protocol.hpp"
#include "common/semaphore.hpp"
#include "tools/tool.hpp"

namespace quorvel::agent {

/// A tool call with its tool looked up: either the definition to run or the error it is answered
/// with, never both.
struct DispatchedCall {
  ToolCall call;
  /// The registry's definition (the registry outlives every call: the LinkConfig holds it).
  const tools::ToolDefinition* tool = nullptr;
  /// Set when the call cannot reach its tool: "unknown tool `{}`" or "duplicate field `{}`".
  std::optional<tools::ToolError> refusal;
};

/// Looks the call's tool up (exact name) and checks its arguments for a duplicated key.
DispatchedCall dispatch(const LinkConfig& config, ToolCall call);

/// Whether the call gets its answer without waiting for anything: a refused call, or a tool that
/// answers at once.
bool answers_at_once(const DispatchedCall& call);

/// The calls of one session: its call slots and the cancel table of its running calls. Used on
/// the session's strand only.
class Dispatcher {
 public:
  Dispatcher(asio::any_io_executor strand, std::shared_ptr<const LinkConfig> config);

  /// For a call that answers at once while a slot is free: the call served right where it is
  /// awaited (the reader awaits it before reading on, and sends through `sender`). Nothing,
  /// and the call untouched, otherwise.
  std::optional<asio::awaitable<void>> serve_here(DispatchedCall& call, std::shared_ptr<OutgoingSender> sender);

  /// Starts the call as a task of its own that sends through `outgoing`. One that must wait for a
  /// slot waits on the session's strand, so waits begin in arrival order, and then runs its tool
  /// on a strand of its own; one that has its slot runs on a strand of its own from the start.
  void start(DispatchedCall call, std::shared_ptr<OutgoingSender> outgoing);

  /// Cancels the running call with this id, if any: it stops at its current wait and sends nothing.
  void cancel(std::uint64_t call_id);
  /// Cancels every running call (the session's shutdown).
  void cancel_all();
  /// Drops the entries of calls that have ended.
  void forget_finished();
  /// Drops every entry without cancelling (the session has ended; results are dropped).
  void clear() { calls_.clear(); }

 private:
  struct Entry;

  asio::any_io_executor strand_;
  std::shared_ptr<const LinkConfig> config_;
  std::shared_ptr<common::Semaphore> slots_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> calls_;
};

}  // namespace quorvel::agent
