// The link task over loopback against the test relay: its statuses, its back-off between failed
// sessions, its end, and what it leaves behind a session.
#include "agent/link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <thread>

#include "support/link_harness.hpp"

namespace quorvel::agent {
namespace {

using test::Frame;
using test::RelayConnection;
using test::TestRelay;
using namespace std::chrono_literals;
using test::LinkFixture;
using test::LinkRun;
using Kind = LinkStatus::Kind;

constexpr std::string_view kLink = "quorvel_agent::link";

/// A script that accepts the upgrade and drops the connection at once.
asio::awaitable<void> drop_at_once(RelayConnection&) { co_return; }

TEST(Backoff, DoublesUpToTheMaximumWithAQuarterOfJitterAndResetsAfterALongSession) {
  struct Case {
    const char* name;
    std::uint8_t r;
    std::vector<std::chrono::milliseconds> delays;
  };
  const Case cases[] = {
      {"no jitter", 0, {1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 32000ms, 60000ms, 60000ms}},
      {"full jitter", 255, {1250ms, 2500ms, 5000ms, 10000ms, 20000ms, 40000ms, 75000ms, 75000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff backoff{LinkTimings{}};
    for (const auto expected : c.delays) EXPECT_EQ(backoff.next(1s, c.r), expected);
  }
  // Jitter is counted in whole nanoseconds, rounded down: 1 s plus a quarter of it times 128/255.
  Backoff halfway{LinkTimings{}};
  EXPECT_EQ(halfway.next(0s, 128), std::chrono::nanoseconds(1'125'490'196));

  // A session of 30 s or more starts the sequence again; a shorter one goes on with it.
  Backoff backoff{LinkTimings{}};
  for (int i = 0; i < 5; ++i) backoff.next(1s, 0);
  EXPECT_EQ(backoff.next(29999ms, 0), 32s);
  EXPECT_EQ(backoff.next(30s, 0), 1s);
  EXPECT_EQ(backoff.next(5s, 0), 2s);
  EXPECT_EQ(backoff.next(1h, 0), 1s);

  // Scaled timings scale the whole sequence.
  Backoff fast{LinkTimings{}.scaled(0.001)};
  EXPECT_EQ(fast.next(0s, 0), 1ms);
  EXPECT_EQ(fast.next(0s, 0), 2ms);
  EXPECT_EQ(fast.next(30ms, 255), 1250us);
}

TEST(Link, EndsWithoutAWordWhenTheShutdownFlagIsAlreadySet) {
  TestRelay relay;
  LinkFixture fixture(relay);
  common::Runtime runtime;
  auto [status, statuses] = LinkStatusChannel::channel(LinkStatus::connecting());
  auto [shutdown, stop] = ShutdownChannel::channel(false);
  ASSERT_TRUE(shutdown.send(true));
  runtime.block_on(run_link(fixture.config(), std::move(status), std::move(stop)));
  EXPECT_FALSE(statuses.has_changed());
  EXPECT_TRUE(statuses.is_closed());  // the task released its sender
  EXPECT_EQ(relay.connection_count(), 0u);
}

TEST(Link, ARejectionIsFinal) {
  struct Case {
    const char* reason;
    Kind status;
  };
  const Case cases[] = {
      {"unpaired", Kind::Rejected},
      {"bad_signature", Kind::Rejected},
      {"protocol_error", Kind::Rejected},
      {"unsupported_version", Kind::UpdateRequired},
  };
  common::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TestRelay relay;
    LinkFixture fixture(relay);
    const std::string reason = c.reason;
    for (int i = 0; i < 2; ++i) {
      relay.add_script([reason](RelayConnection& connection) -> asio::awaitable<void> {
        co_await connection.send_json(test::challenge());
        co_await connection.receive_json();
        co_await connection.send_json(test::rejected(reason, "no"));
        co_await connection.receive(5s);
      });
    }
    LinkRun run(runtime, fixture.config());
    ASSERT_TRUE(run.ended());
    run.statuses().wait_closed();
    const auto seen = run.statuses().seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, c.status);
    EXPECT_EQ(relay.connection_count(), 1u);
  }
}

TEST(Link, AnUnreachableRelayGivesOfflineWithTheSocketErrorAndAnotherTry) {
  test::LogWatch log;
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  TestRelay relay;  // only for the fixture's defaults
  LinkFixture fixture(relay);
  fixture.relay_url = "http://127.0.0.1:" + std::to_string(port);
  fixture.timings.backoff_base = 100ms;
  fixture.timings.backoff_max = 100ms;
  common::Runtime runtime;
  LinkRun run(runtime, fixture.config());
  const auto lost = log.wait_for(kLink, "relay link lost", 3);
  ASSERT_EQ(lost.size(), 3u);
  EXPECT_EQ(lost[0], "WARN quorvel_agent::link: relay link lost error=\"Connection refused (os error 111)\"")
      << lost[0];
  run.stop();
  ASSERT_TRUE(run.ended());
  const auto seen = run.statuses().seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), LinkStatus::connecting());
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), LinkStatus::offline("Connection refused (os error 111)")) !=
              seen.end());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i].kind, seen[i - 1].kind);  // they alternate
}

TEST(Link, WaitsOutTheBackoffWithItsJitterAndStartsAgainAfterALongSession) {
  TestRelay relay;
  LinkFixture fixture(relay);
  fixture.timings.backoff_base = 50ms;
  fixture.timings.backoff_max = 800ms;
  fixture.timings.long_session = 300ms;
  for (int i = 0; i < 4; ++i) relay.add_script(drop_at_once);
  relay.add_script([](RelayConnection& connection) -> asio::awaitable<void> {
    co_await TestRelay::handshake(connection);
    co_await connection.sleep(400ms);
  });
  relay.add_script(drop_at_once);
  relay.add_script([](RelayConnection& connection) -> asio::awaitable<void> { co_await connection.receive(10s); });
  auto jitter_calls = std::make_shared<std::atomic<int>>(0);
  common::Runtime runtime;
  auto config = fixture.config();
  config.random_byte = [jitter_calls] {
    ++*jitter_calls;
    return std::uint8_t{255};
  };
  LinkRun run(runtime, std::move(config));
  for (int i = 0; i < 1000 && relay.connection_count() < 7; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay.connection_count(), 7u);
  run.stop();
  ASSERT_TRUE(run.ended());

  // The gaps between one connection's end and the next one's start: at least each delay
  // (the back-off plus a quarter, r being 255).
  const auto records = relay.connections();
  const std::chrono::microseconds least[] = {62500us, 125ms, 250ms, 500ms, 62500us, 125ms};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(records[i + 1].opened - records[i].ended, least[i]);
  }
  // After the long session the wait is back at its start, far below the 1 s it would be otherwise.
  EXPECT_LT(records[5].opened - records[4].ended, 600ms);
  EXPECT_EQ(*jitter_calls, 6);
}

TEST(Link, ShutdownDuringTheDelayEndsItAtOnce) {
  TestRelay relay;
  LinkFixture fixture(relay);
  fixture.timings.backoff_base = 60s;
  relay.add_script(drop_at_once);
  common::Runtime runtime;
  LinkRun run(runtime, fixture.config());
  ASSERT_TRUE(run.statuses().wait_for(Kind::Offline));
  run.stop();
  EXPECT_TRUE(run.ended(2s));
  EXPECT_EQ(run.statuses().seen().back().kind, Kind::Offline);
  EXPECT_EQ(relay.connection_count(), 1u);
}

TEST(Link, ShutdownWhileOnlineClosesAndLeavesOnline) {
  TestRelay relay;
  LinkFixture fixture(relay);
  relay.add_script([](RelayConnection& connection) -> asio::awaitable<void> {
    co_await TestRelay::handshake(connection);
    co_await connection.receive(10s);
  });
  common::Runtime runtime;
  LinkRun run(runtime, fixture.config());
  ASSERT_TRUE(run.statuses().wait_for(Kind::Online));
  run.stop();
  ASSERT_TRUE(run.ended(5s));
  EXPECT_EQ(run.statuses().seen().back().kind, Kind::Online);
  ASSERT_TRUE(relay.wait_for_ended_connections(1));
  EXPECT_EQ(relay.connections().at(0).frames.back().kind, Frame::Kind::Close);
  EXPECT_EQ(relay.connection_count(), 1u);
}

TEST(Link, ApprovalsGoThroughTheRelayOnlyWhileOnlineAndLateResultsAreDropped) {
  test::LogWatch log;
  TestRelay relay;
  LinkFixture fixture(relay);
  auto first = std::make_shared<std::vector<json>>();
  auto second = std::make_shared<std::vector<json>>();
  relay.add_script([first](RelayConnection& connection) -> asio::awaitable<void> {
    co_await TestRelay::handshake(connection);
    co_await connection.send_json(test::tool_call(1, "approve"));
    std::optional<json> request = co_await connection.receive_json();
    if (!request || request->value("type", "") != "approval_request") co_return;
    first->push_back(*request);
    co_await connection.send_json(test::decision(request->at("approval_id"), true));
    std::vector<json> answers = co_await test::receive_results(connection, 1);
    first->insert(first->end(), answers.begin(), answers.end());
    // A slow call, then the connection drops while it runs.
    co_await connection.send_json(test::wait_call(2, "late", 300));
    co_await connection.sleep(50ms);
  });
  relay.add_script([second](RelayConnection& connection) -> asio::awaitable<void> {
    co_await connection.sleep(300ms);  // offline a while before the handshake
    co_await TestRelay::handshake(connection);
    for (;;) {
      const Frame frame = co_await connection.receive(700ms);
      if (frame.kind != Frame::Kind::Text) break;
      second->push_back(frame.json());
    }
    co_await connection.close();
  });
  common::Runtime runtime;
  LinkRun run(runtime, fixture.config());

  // Between the sessions the broker has no relay: with no local prompt either, an approval is
  // unavailable at once.
  ASSERT_EQ(log.wait_for(kLink, "relay link lost", 1).size(), 1u);
  auto asking = fixture.approvals->request_approval({"t", "s", tools::Risk::Write});
  EXPECT_EQ(runtime.block_on(std::move(asking)), tools::ApprovalOutcome::Unavailable);

  ASSERT_TRUE(relay.wait_for_ended_connections(2));
  run.stop();
  ASSERT_TRUE(run.ended());

  // Online, the approval went to the relay and its decision came back to the tool.
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at(0).at("tool"), "approve");
  EXPECT_EQ(first->at(0).at("summary"), "test action");
  EXPECT_EQ(first->at(0).at("risk"), "write");
  EXPECT_EQ(first->at(1).at("result").at("content").at(0).at("text"), "Approved");
  const auto messages = test::received_messages(relay.connections().at(0));
  EXPECT_TRUE(std::find(messages.begin(), messages.end(),
                        json{{"type", "approval_settled"}, {"approval_id", first->at(0).at("approval_id")}}) !=
              messages.end());

  // The slow call finished after its session ended: logged, but its result went nowhere.
  const auto calls = log.wait_for(kLink, "tool call", 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].find("tool=wait ok=true"), std::string::npos) << calls[1];
  for (const auto& message : *second) EXPECT_NE(message.at("type"), "tool_result") << message;
  EXPECT_EQ(fixture.probe->finished(), std::vector<std::string>{"late"});
}

}  // namespace
}  // namespace quorvel::agent
