#pragma once
// The local approval prompt: a Yes/No box titled "Quorvel: approve this action?" that the
// approval broker races against the relay's answer and its deadline.
//
// The box is made on the GUI thread; the asking coroutine only waits for a one-shot reply, so
// neither a runtime worker nor a pool thread is held while it is open. When the request settles
// otherwise first (the relay answered, the deadline passed, the call was cancelled) the broker
// cancels the wait and the box is closed: an unattended machine cannot pile up boxes, and a Yes
// given later can never look like an approval that counted.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/approvals.hpp"
#include "tools/tool.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view kApprovalTitle = "Quorvel: approve this action?";

/// The longest summary the box shows, in characters; a longer one is cut and ends in "…".
inline constexpr std::size_t kSummaryLimit = 1000;

/// The risk's line of the prompt ("Reads outside your workspace folders", ...).
std::string_view risk_description(policy::Risk risk);

/// The box's text: the summary, a blank line, the risk text and a full stop, "Requested through
/// the {tool} tool.", a blank line, "Allow it?". The summary comes from the assistant: it is made
/// valid UTF-8, cut to kSummaryLimit characters, and any line break (U+2028 and U+2029 included) or
/// other control character left in it is shown as an escape (\n, \r, \t, \u{..}), so that it stays
/// one line of its own and cannot imitate the program's lines below it.
std::string prompt_text(const tools::ApprovalRequest& request);

/// Shows the box with this text and waits for the answer: yes, no (No, the box closed, or no
/// display), or nothing when the GUI thread's loop ended before answering. Cancelling the wait
/// closes the box.
boost::asio::awaitable<std::optional<bool>> show_approval_box(std::string text);

class NativePrompt final : public agent::ApprovalPrompt {
 public:
  /// Builds the text at once; the operation returned keeps only that text.
  boost::asio::awaitable<std::optional<bool>> ask(const tools::ApprovalRequest& request) override;
};

}  // namespace quorvel::desktop
