#pragma once
// Running the link against the test relay: a LinkConfig with a fresh device key, the test tools
// and an approval broker without a local prompt; sessions and links run on a Runtime with their
// channels; every status published is recorded; JSON helpers for the relay's side.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/approvals.hpp"
#include "agent/link.hpp"
#include "agent/link_config.hpp"
#include "agent/link_status.hpp"
#include "agent/session.hpp"
#include "common/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/test_relay.hpp"
#include "support/test_tools.hpp"

namespace quorvel::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

/// Timings for tests: handshake steps and the idle limit long enough for a loaded machine, the
/// back-off short.
agent::LinkTimings test_timings();

/// The log events written since it was made, read from the test binary's captured log.
class LogWatch {
 public:
  LogWatch();
  /// The lines ("LEVEL target: message fields") of events with this target and message.
  std::vector<std::string> events(std::string_view target, std::string_view message) const;
  /// Waits (bounded) until at least `count` such events were written; the events then.
  std::vector<std::string> wait_for(std::string_view target, std::string_view message, std::size_t count,
                                    std::chrono::milliseconds limit = 10s) const;

 private:
  std::size_t mark_;
};

/// What a link under test is made of.
struct LinkFixture {
  explicit LinkFixture(const test::TestRelay& relay, std::string device_id = "d-7");

  /// A LinkConfig for the relay: the relay's root trusted, test timings, the test tools.
  agent::LinkConfig config() const;

  std::string relay_url;
  std::string root_pem;
  std::string device_id;
  std::shared_ptr<agent::DeviceKey> key;
  std::shared_ptr<ToolProbe> probe = std::make_shared<ToolProbe>();
  std::shared_ptr<const tools::ToolRegistry> registry;
  std::shared_ptr<agent::Approvals> approvals;
  agent::LinkTimings timings = test_timings();
};

/// Every status a channel published, as a watcher on the runtime saw them (a latest-value
/// channel may merge values published in quick succession).
class StatusLog {
 public:
  StatusLog(common::Runtime& runtime, agent::LinkStatusReceiver receiver);
  std::vector<agent::LinkStatus> seen() const;
  /// Waits (bounded) until a status of that kind was seen.
  bool wait_for(agent::LinkStatus::Kind kind, std::chrono::milliseconds limit = 10s) const;
  /// Waits (bounded) until the watcher has seen the channel close, so that nothing of it is left
  /// on the runtime when the runtime goes away.
  void wait_closed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// One run_session on the runtime.
class SessionRun {
 public:
  SessionRun(common::Runtime& runtime, agent::LinkConfig config);
  ~SessionRun();

  /// The session's result, waiting at most `limit` (nothing when it has not ended by then).
  std::optional<agent::SessionResult> result(std::chrono::milliseconds limit = 20s);
  /// Sets the shutdown flag.
  void stop();

  /// A receiver of the session's status channel.
  agent::LinkStatusReceiver status_receiver() const { return *status_receiver_; }
  const StatusLog& statuses() const { return *statuses_; }

 private:
  std::optional<agent::LinkStatusSender> status_;
  std::optional<agent::LinkStatusReceiver> status_receiver_;
  std::optional<agent::ShutdownSender> shutdown_;
  std::unique_ptr<StatusLog> statuses_;
  std::future<agent::SessionResult> future_;
};

/// One run_link on the runtime.
class LinkRun {
 public:
  LinkRun(common::Runtime& runtime, agent::LinkConfig config);
  ~LinkRun();

  /// Waits (bounded) for the link task to end; whether it did.
  bool ended(std::chrono::milliseconds limit = 20s);
  void stop();
  const StatusLog& statuses() const { return *statuses_; }

 private:
  std::optional<agent::ShutdownSender> shutdown_;
  std::unique_ptr<StatusLog> statuses_;
  std::future<void> future_;
};

// The relay's side.

// Relay messages (built here so that relay scripts co_await no braced temporaries).
json challenge(std::string nonce = "n");
json welcome(std::string account = "a", std::string device_name = "d");
json rejected(std::string reason, std::string message);
json ping();
json decision(std::string approval_id, bool approved);
json tool_call(std::uint64_t call_id, std::string name, json arguments = json::object());
/// A call of the "wait" test tool.
json wait_call(std::uint64_t call_id, std::string tag, int ms);
json cancel(std::uint64_t call_id);

/// Receives frames until `count` tool_result messages came (or the wait ends): those messages,
/// in the order received. Other frames are skipped.
asio::awaitable<std::vector<json>> receive_results(test::RelayConnection& connection, std::size_t count,
                                                   std::chrono::milliseconds limit = 10s);

/// The messages (type and call_id) the relay got on a connection, in order.
std::vector<json> received_messages(const test::ConnectionRecord& record);

}  // namespace quorvel::test
