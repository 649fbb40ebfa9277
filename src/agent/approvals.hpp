#pragma once
// The approval broker: puts a request for the user's consent to the local Yes/No prompt and,
// while a relay session is online, to the relay as well; the first answer decides, and after 110
// seconds without one the request times out.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/outgoing.hpp"
#include "agent/protocol.hpp"
#include "tools/tool.hpp"

namespace quorvel::agent {

namespace asio = boost::asio;

/// The local Yes/No prompt (the desktop's dialog).
class ApprovalPrompt {
 public:
  virtual ~ApprovalPrompt() = default;
  /// Asks the user: yes (true), no (false), or nothing when the prompt could not give an answer.
  /// The request is borrowed only for the call; the operation returned must not refer to it.
  /// The broker stops waiting (cancels the operation) when the request settles otherwise first;
  /// a cancelled operation must complete promptly, and the user's later answer is ignored.
  virtual asio::awaitable<std::optional<bool>> ask(const tools::ApprovalRequest& request) = 0;
};

/// The broker's durations; tests shorten them.
struct ApprovalTimings {
  /// How long a request waits for an answer, counted from queuing its approval_request.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(110);
  /// The longest wait for room in a full outgoing queue for approval_request; after it the
  /// message is dropped and the prompt and the deadline start anyway.
  std::chrono::steady_clock::duration queue_limit = std::chrono::seconds(5);
};

/// The link's Approver. Shared by the call tasks (through the ToolContext), the relay session
/// (set_relay, deliver_decision) and the link task (set_relay with nothing); must outlive every
/// request it is running.
class Approvals final : public tools::Approver {
 public:
  explicit Approvals(std::shared_ptr<ApprovalPrompt> prompt, ApprovalTimings timings = {});
  ~Approvals() override;

  asio::awaitable<tools::ApprovalOutcome> request_approval(tools::ApprovalRequest request) override;

  /// Attaches a session's queue (after its welcome) or detaches it (nothing, after every session).
  void set_relay(std::shared_ptr<OutgoingSender> relay);

  /// Hands the relay's answer to the request waiting under that id; ignored when none waits.
  void deliver_decision(const std::string& approval_id, bool approved);

  /// The number of requests waiting for a decision.
  std::size_t pending_count() const;

  /// A new approval id: a random UUID of version 4 in lower-case hexadecimal, from the operating
  /// system's random source; nothing if that source fails.
  static std::optional<std::string> new_approval_id();

 private:
  struct Reply;

  std::shared_ptr<OutgoingSender> relay() const;
  void remove_pending(const std::string& approval_id, const std::weak_ptr<Reply>& reply);

  const std::shared_ptr<ApprovalPrompt> prompt_;
  const ApprovalTimings timings_;

  mutable std::mutex relay_mutex_;
  std::shared_ptr<OutgoingSender> relay_;

  mutable std::mutex pending_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Reply>> pending_;
};

/// "Approved", "Rejected", "TimedOut" or "Unavailable": the outcome's name in the log.
std::string_view outcome_name(tools::ApprovalOutcome outcome);

}  // namespace quorvel::agent
