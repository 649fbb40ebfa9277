#pragma once
// The link task: keeps the device connected to the relay for as long as the desktop wants it,
// one session after another with a growing, jittered back-off between failures, publishing the
// link's state for the desktop.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "agent/link_config.hpp"
#include "agent/link_status.hpp"

namespace quorvel::agent {

/// The wait between failed sessions: the base at first, doubled after each failure up to the
/// maximum, plus a jitter of up to a quarter; back to the base after a long session.
class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit Backoff(const LinkTimings& timings)
      : base_(timings.backoff_base),
        max_(timings.backoff_max),
        long_session_(timings.long_session),
        current_(timings.backoff_base) {}

  /// The delay after a session that failed having lasted `session`, with the random byte `r`:
  /// back-off + (back-off / 4) * r / 255 in whole nanoseconds. Then doubles the back-off.
  Duration next(Duration session, std::uint8_t r);

 private:
  Duration base_;
  Duration max_;
  Duration long_session_;
  Duration current_;
};

/// Runs the link until the shutdown flag changes or the relay rejects the device. Publishes
/// Connecting before each session, Offline after each failed one ("relay link lost" is logged),
/// Rejected or UpdateRequired when the relay refuses the device (the task then ends), and
/// nothing when it is stopped. Start it on the runtime's executor (it makes its own strands);
/// the status sender is released when it ends.
asio::awaitable<void> run_link(LinkConfig config, LinkStatusSender status, ShutdownReceiver shutdown);

}  // namespace quorvel::agent
