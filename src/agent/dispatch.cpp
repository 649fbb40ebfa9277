#include "agent/dispatch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <utility>

#include "agent/strands.hpp"
#include "agent/tool_call.hpp"
#include "common/json_words.hpp"

namespace quorvel::agent {

DispatchedCall dispatch(const LinkConfig& config, ToolCall call) {
  DispatchedCall dispatched{std::move(call), nullptr, std::nullopt};
  const ToolCall& c = dispatched.call;
  dispatched.tool = config.registry ? config.registry->find(c.name) : nullptr;
  if (dispatched.tool == nullptr) {
    dispatched.refusal = tools::ToolError::unknown_tool(c.name);
  } else if (c.duplicate_argument) {
    // The JSON value kept only one of the two; the tool must not guess which one was meant.
    dispatched.refusal = tools::ToolError::invalid_arguments(common::duplicate_field(*c.duplicate_argument));
    dispatched.tool = nullptr;
  }
  return dispatched;
}

bool answers_at_once(const DispatchedCall& call) { return call.refusal || call.tool->answers_at_once; }

/// A running call, as the session sees it.
struct Dispatcher::Entry {
  /// Where the call's task runs: cancellation is emitted there.
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};

  static void cancel(const std::shared_ptr<Entry>& self) {
    asio::post(self->executor, [self] { self->signal.emit(asio::cancellation_type::terminal); });
  }
};

Dispatcher::Dispatcher(asio::any_io_executor strand, std::shared_ptr<const LinkConfig> config)
    : strand_(std::move(strand)), config_(std::move(config)), slots_(std::make_shared<common::Semaphore>(kCallSlots)) {}

std::optional<asio::awaitable<void>> Dispatcher::serve_here(DispatchedCall& call,
                                                            std::shared_ptr<OutgoingSender> sender) {
  if (!answers_at_once(call)) return std::nullopt;
  std::optional<common::SemaphorePermit> slot = slots_->try_acquire();
  if (!slot) return std::nullopt;
  // Finished before anything else is read, so a later cancel for its id has nothing to stop; an
  // earlier call with the same id is out of its reach all the same.
  calls_.erase(call.call.call_id);
  return serve_tool_call(std::move(call), config_, std::move(sender), std::move(*slot));
}

void Dispatcher::start(DispatchedCall call, std::shared_ptr<OutgoingSender> outgoing) {
  auto entry = std::make_shared<Entry>();
  // A call_id that is still running gets a second, independent call: the earlier one runs on,
  // out of reach of a later cancel.
  calls_.insert_or_assign(call.call.call_id, entry);
  auto done =
      asio::bind_cancellation_slot(entry->signal.slot(), [entry](std::exception_ptr) { entry->finished = true; });
  if (std::optional<common::SemaphorePermit> slot = slots_->try_acquire()) {
    entry->executor = new_strand(strand_);
    asio::co_spawn(entry->executor, serve_tool_call(std::move(call), config_, std::move(outgoing), std::move(*slot)),
                   done);
  } else {
    entry->executor = strand_;
    asio::co_spawn(entry->executor, run_tool_call(std::move(call), config_, std::move(outgoing), slots_), done);
  }
}

void Dispatcher::cancel(std::uint64_t call_id) {
  auto found = calls_.find(call_id);
  if (found == calls_.end()) return;
  auto entry = std::move(found->second);
  calls_.erase(found);
  Entry::cancel(entry);
}

void Dispatcher::cancel_all() {
  for (auto& item : calls_) Entry::cancel(item.second);
  calls_.clear();
}

void Dispatcher::forget_finished() {
  std::erase_if(calls_, [](const auto& item) { return item.second->finished.load(); });
}

}  // namespace quorvel::agent
