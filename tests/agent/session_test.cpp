// The relay session over loopback against the test relay: the handshake, the calls it serves,
// its idle limit and its shutdown.
#include "agent/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <thread>

#include "support/link_harness.hpp"

namespace quorvel::agent {
namespace {

using test::Frame;
using test::RelayConnection;
using test::TestRelay;
using namespace std::chrono_literals;
using test::cancel;
using test::LinkFixture;
using test::receive_results;
using test::SessionRun;
using test::tool_call;

// The log target that LogWatch filters on for the session's events.
constexpr std::string_view kLink = "quorvel_agent::link";

// Verifies an Ed25519 signature sent as base64 text against the device key's 32-byte raw public
// key.
bool signature_verifies(const DeviceKey& key, std::string_view message, std::string_view text) {
  // A 64-byte Ed25519 signature in base64 is exactly 88 characters, two of them padding.
  if (text.size() != 88) return false;
  unsigned char decoded[66];
  // EVP_DecodeBlock counts the two padding positions as output bytes, so a valid 88-character
  // encoding of 64 bytes returns 66; only the first 64 bytes are then verified.
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), 88) != 66) return false;
  EVP_PKEY* public_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key().data(), 32);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The && chain stops at the first step that fails, so a missing key or context gives false
  // without a verify call; both free functions accept null, so cleanup runs on every path.
  const bool ok = public_key && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, public_key) == 1 &&
                  EVP_DigestVerify(context, decoded, 64, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(public_key);
  return ok;
}

/// The result's single text item.
std::string result_text(const json& message) { return message.at("result").at("content").at(0).at("text"); }

// Keys results by call_id in ascending order; if two results share an id, the later one replaces
// the earlier.
std::map<std::uint64_t, json> by_call_id(const std::vector<json>& results) {
  std::map<std::uint64_t, json> map;
  for (const auto& result : results) map[result.at("call_id").get<std::uint64_t>()] = result;
  return map;
}

/// Polls (bounded) until the condition holds, from a relay script.
template <class Condition>
asio::awaitable<bool> until(RelayConnection& connection, Condition condition, int rounds = 500) {
  // With the default 500 rounds of 10 ms sleeps, this waits about 5 s; the last check after the
  // final sleep gives the condition one more chance.
  for (int i = 0; i < rounds; ++i) {
    if (condition()) co_return true;
    co_await connection.sleep(10ms);
  }
  co_return condition();
}

bool is_error(const SessionResult& result, LinkError::Kind kind) {
  // Any result that is not a LinkError (shutdown or rejection) counts as no match.
  const auto* error = std::get_if<LinkError>(&result);
  return error != nullptr && error->kind() == kind;
}

// Gives a readable form of the result for failure messages; anything other than shutdown or
// rejection is read as a LinkError.
std::string describe(const SessionResult& result) {
  if (std::holds_alternative<EndedByShutdown>(result)) return "ended by shutdown";
  if (const auto* rejected = std::get_if<RejectedByRelay>(&result)) {
    return "rejected: " + std::string(reject_reason_word(rejected->reason));
  }
  return "failed: " + std::get<LinkError>(result).text();
}

TEST(WebSocketAddress, FollowsTheRelayAddress) {
  struct Case {
    const char* relay;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x?k=1", false, "127.0.0.1", 8080, "/link?k=1"},
      {"https://relay.example.org", true, "relay.example.org", 443, "/link"},
      {"https://relay.example.org:8443/base/?a=b&c", true, "relay.example.org", 8443, "/link?a=b&c"},
      {"http://localhost/", false, "localhost", 80, "/link"},
      {"http://[::1]:9/", false, "::1", 9, "/link"},
      {"wss://relay.example.org/link", true, "relay.example.org", 443, "/link"},
      {"ftp://relay.example.org/", true, "relay.example.org", 443, "/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    // Dereferences the parse result directly, since every listed address is expected to parse.
    auto address = websocket_address(*common::Url::parse(c.relay));
    ASSERT_TRUE(address.has_value()) << address.error().text();
    EXPECT_EQ(address->tls, c.tls);
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->target, c.target);
  }
  // A plain link to anything but this computer, or an address the scheme setter cannot move to
  // ws/wss, is a WebSocket error.
  for (const char* refused : {"http://relay.example.org", "http://10.0.0.1:8080", "quorvel://relay.example.org",
                              "mailto:relay@example.org"}) {
    SCOPED_TRACE(refused);
    auto address = websocket_address(*common::Url::parse(refused));
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().kind(), LinkError::Kind::WebSocket);
  }
}

// Checks the upgrade request, the fields of the hello and its signature over the relay's nonce,
// and that Online is published once and is already current when the first call runs.
TEST(Session, SignsTheHelloAndPublishesOnlineOnceBeforeTheFirstCall) {
  test::LogWatch log;
  TestRelay relay;
  LinkFixture fixture(relay);
  // The added path /base/ is dropped and only the query survives, which the expected target
  // /link?k=1 shows.
  fixture.relay_url += "/base/?k=1";
  // Shared so the relay script, running on the relay's side, can hand the hello it received back
  // to the assertions after the run ends.
  auto hello = std::make_shared<std::optional<json>>();
  relay.add_script([hello](RelayConnection& connection) -> asio::awaitable<void> {
    const TestRelay::Welcome answer{"nonce-abc", "ada@example.com", "Ada's laptop"};
    *hello = co_await TestRelay::handshake(connection, answer);
    const json call = tool_call(1, "echo", json{{"a", 1}});
    co_await connection.send_json(call);
    co_await receive_results(connection, 1);
    co_await connection.close();
  });
  common::Runtime runtime;
  std::optional<SessionRun> run;
  auto status_at_call = std::make_shared<std::vector<LinkStatus>>();
  // Captures run by reference before it is emplaced; this works because a tool call can only
  // arrive after the session has started.
  fixture.probe->on_call = [&run, status_at_call](const std::string&) {
    status_at_call->push_back(run->status_receiver().get());
  };
  run.emplace(runtime, fixture.config());
  auto result = run->result();
  ASSERT_TRUE(result.has_value());
  // The relay closes after one answered call, so the session ends with a Closed error rather than
  // by shutdown.
  EXPECT_TRUE(is_error(*result, LinkError::Kind::Closed)) << describe(*result);

  const auto record = relay.connections().at(0);
  EXPECT_EQ(record.upgrade.method, "GET");
  EXPECT_EQ(record.upgrade.target, "/link?k=1");
  std::vector<std::string> names;
  for (const auto& [name, value] : record.upgrade.headers) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  EXPECT_EQ(record.upgrade.header("Host"), "127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(record.upgrade.header("Upgrade"), "websocket");
  EXPECT_EQ(record.upgrade.header("Sec-WebSocket-Version"), "13");

  ASSERT_TRUE(hello->has_value());
  const json& message = **hello;
  EXPECT_EQ(message.at("type"), "hello");
  EXPECT_EQ(message.at("device_id"), "d-7");
  EXPECT_EQ(message.at("protocol"), 1);
  EXPECT_EQ(message.at("agent_version"), "0.1.0");
  EXPECT_EQ(message.at("platform"), "linux");
  std::vector<std::string> tool_names;
  for (const auto& tool : message.at("tools")) tool_names.push_back(tool.at("name"));
  EXPECT_EQ(tool_names, (std::vector<std::string>{"approve", "big", "echo", "fail", "throw", "wait"}));
  // The signed message is a fixed prefix, the device id and the nonce, separated by newlines.
  // Changing one character of the nonce must fail, which shows that the signature covers the
  // nonce.
  EXPECT_TRUE(
      signature_verifies(*fixture.key, "quorvel-link-v1\nd-7\nnonce-abc", message.at("signature").get<std::string>()))
      << message.at("signature");
  EXPECT_FALSE(
      signature_verifies(*fixture.key, "quorvel-link-v1\nd-7\nnonce-abd", message.at("signature").get<std::string>()));

  // Online exactly once, with the welcome's texts, already in place when the call ran.
  const auto online = LinkStatus::online("ada@example.com", "Ada's laptop");
  // A single entry shows that the status was set before the tool ran and was not republished for
  // the call.
  EXPECT_EQ(*status_at_call, std::vector<LinkStatus>{online});
  EXPECT_EQ(run->statuses().seen(), std::vector<LinkStatus>{online});
  const auto connected = log.events(kLink, "connected to the relay");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_NE(connected[0].find("account=ada@example.com device_name=\"Ada's laptop\""), std::string::npos)
      << connected[0];
}

// The handshake order is challenge, then hello, then welcome. Anything else as the first message,
// or anything but welcome after the hello, must end the session as Unexpected with no status ever
// published.
TEST(Session, FailsWithUnexpectedWhenTheHandshakeIsOutOfOrder) {
  struct Case {
    const char* name;
    bool after_hello;  // sent in place of welcome rather than of challenge
    json message;
  };
  const Case cases[] = {
      {"rejected first", false, test::rejected("unpaired", "no")},
      {"welcome first", false, test::welcome()},
      {"tool_call first", false, tool_call(1, "echo")},
      {"ping first", false, test::ping()},
      {"ping before welcome", true, test::ping()},
      {"challenge again", true, test::challenge("n2")},
      {"tool_call before welcome", true, tool_call(1, "echo")},
      {"cancel before welcome", true, cancel(1)},
  };
  common::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    LinkFixture fixture(relay);
    // Captures the case by value, so the script owns its message whatever happens to the loop
    // variable.
    relay.add_script([c](RelayConnection& connection) -> asio::awaitable<void> {
      if (c.after_hello) {
        co_await connection.send_json(test::challenge());
        // Reads and discards the hello, so the out-of-order message arrives exactly where a
        // welcome is due.
        co_await connection.receive_json();
      }
      co_await connection.send_json(c.message);
      // Keeps the connection open, so the session ends on its own verdict and not because the
      // relay closed.
      co_await connection.receive(5s);
    });
    SessionRun run(runtime, fixture.config());
    auto result = run.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(is_error(*result, LinkError::Kind::Unexpected)) << describe(*result);
    EXPECT_TRUE(run.statuses().seen().empty());
  }
}

TEST(Session, HandshakeStepsSkipFramesTheDecoderDropsAndTimeOutOnSilence) {
  common::Runtime runtime;
  {
    // Frames that decode to nothing restart the step's limit: twelve of them, 150 ms apart (1.8 s
    // in all), outlast a 1.5 s limit.
    TestRelay relay;
    LinkFixture fixture(relay);
    fixture.timings.handshake_step = 1500ms;
    relay.add_script([](RelayConnection& connection) -> asio::awaitable<void> {
      // Six rounds of one binary and one unknown-type text frame, 150 ms apart: twelve frames over
      // 1.8 s. Each restarts the 1.5 s step, so no single gap comes near the limit.
      for (int i = 0; i < 6; ++i) {
        co_await connection.send_binary("bin");
        co_await connection.sleep(150ms);
        co_await connection.send_text("{\"type\":\"nonsense\"}");
        co_await connection.sleep(150ms);
      }
      co_await TestRelay::handshake(connection);
      co_await connection.close();
    });
    SessionRun run(runtime, fixture.config());
    auto result = run.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(is_error(*result, LinkError::Kind::Closed)) << describe(*result);
    // Waiting 0 ms means Online must already have been published before the run ended.
    EXPECT_TRUE(run.statuses().wait_for(LinkStatus::Kind::Online, 0ms));
  }
  for (const bool challenge : {false, true}) {
    // Silence before the challenge, or after the hello: Timeout.
    SCOPED_TRACE(challenge ? "no welcome" : "no challenge");
    TestRelay relay;
    LinkFixture fixture(relay);
    fixture.timings.handshake_step = 300ms;
    // Without a challenge the session waits for a challenge that never comes. With one, the first
    // receive takes the hello and the relay stays silent, so the 300 ms step times out well before
    // the 5 s receives end.
    relay.add_script([challenge](RelayConnection& connection) -> asio::awaitable<void> {
      if (challenge) co_await connection.send_json(test::challenge());
      co_await connection.receive(5s);
      co_await connection.receive(5s);
    });
    SessionRun run(runtime, fixture.config());
    auto result = run.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(is_error(*result, LinkError::Kind::Timeout)) << describe(*result);
  }
}

TEST(Session, EndsAsRejectedDuringTheHandshakeOrWhileOnline) {
  test::LogWatch log;
  common::Runtime runtime;
  for (const bool online : {false, true}) {
    SCOPED_TRACE(online ? "while online" : "instead of welcome");
    TestRelay relay;
    LinkFixture fixture(relay);
    relay.add_script([online](RelayConnection& connection) -> asio::awaitable<void> {
      if (online) {
        co_await TestRelay::handshake(connection);
      } else {
        co_await connection.send_json(test::challenge());
        co_await connection.receive_json();
      }
      // The wire reason unsupported_version must map to RejectReason::UnsupportedVersion in both
      // places the rejection can arrive.
      co_await connection.send_json(test::rejected("unsupported_version", "too old"));
      co_await connection.receive(5s);
    });
    SessionRun run(runtime, fixture.config());
    auto result = run.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SessionResult(RejectedByRelay{RejectReason::UnsupportedVersion})) << describe(*result);
  }
  // Only the handshake's rejection is logged.
  const auto events = log.events(kLink, "the relay rejected this device");
  // Two runs were rejected, but only the one during the handshake writes this log line, so exactly
  // one event is expected.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("reason=UnsupportedVersion message=\"too old\""), std::string::npos) << events[0];
}

TEST(Session, AnswersEveryCallWithItsResult) {
  test::LogWatch log;
  TestRelay relay;
  LinkFixture fixture(relay);
  auto results = std::make_shared<std::vector<json>>();
  relay.add_script([results](RelayConnection& connection) -> asio::awaitable<void> {
    co_await TestRelay::handshake(connection);
    // Ids nobody knows change nothing.
    co_await connection.send_json(cancel(99));
    co_await connection.send_json(test::decision("nobody", true));
    co_await connection.send_json(test::ping());
    const json echo = tool_call(1, "echo", json{{"a", 1}});
    co_await connection.send_json(echo);
    co_await connection.send_json(tool_call(2, "fail"));
    // Tool lookup is exact and case-sensitive: a misspelled name and an upper-case name both come
    // back as unknown tools.
    co_await connection.send_json(tool_call(3, "fs_raed"));
    co_await connection.send_json(tool_call(4, "ECHO"));
    // Sent as raw text because a json value cannot hold two keys with the same name; the session
    // must refuse the repeated a before the tool runs.
    co_await connection.send_text(R"({"type":"tool_call","call_id":5,"name":"echo","arguments":{"a":1,"b":2,"a":3}})");
    co_await connection.send_json(tool_call(6, "throw"));
    *results = co_await receive_results(connection, 6);
    co_await connection.close();
  });
  auto echo_calls = std::make_shared<std::atomic<int>>(0);
  fixture.probe->on_call = [echo_calls](const std::string& tool) {
    if (tool == "echo") ++*echo_calls;
  };
  common::Runtime runtime;
  SessionRun run(runtime, fixture.config());
  ASSERT_TRUE(run.result().has_value());

  auto answered = by_call_id(*results);
  ASSERT_EQ(answered.size(), 6u);
  const auto error = [](std::uint64_t id, const char* text) {
    return json{{"type", "tool_result"},
                {"call_id", id},
                {"result", {{"content", {{{"type", "text"}, {"text", text}}}}, {"is_error", true}}}};
  };
  EXPECT_EQ(answered[1],
            (json{{"type", "tool_result"},
                  {"call_id", 1},
                  {"result", {{"content", {{{"type", "text"}, {"text", R"({"a":1})"}}}}, {"is_error", false}}}}));
  EXPECT_EQ(answered[2], error(2, "the test tool failed"));
  EXPECT_EQ(answered[3], error(3, "unknown tool `fs_raed`"));
  EXPECT_EQ(answered[4], error(4, "unknown tool `ECHO`"));
  EXPECT_EQ(answered[5], error(5, "invalid arguments: duplicate field `a`"));
  EXPECT_EQ(answered[6], error(6, "the tool failed: boom"));
  EXPECT_EQ(*echo_calls, 1);  // the call with the duplicated key never reached the tool

  // ping was answered by pong.
  const auto messages = test::received_messages(relay.connections().at(0));
  // The one relay ping gets exactly one pong.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const json& m) { return m.at("type") == "pong"; }), 1);

  const auto calls = log.wait_for(kLink, "tool call", 6);
  ASSERT_EQ(calls.size(), 6u);
  std::multiset<std::string> outcomes;
  for (const auto& line : calls) {
    EXPECT_TRUE(line.starts_with("INFO ")) << line;
    // Skipping 10 characters passes "tool call" and the space after it, leaving the tool and ok
    // fields that come before elapsed_ms.
    const auto fields = line.substr(line.find("tool call") + 10);
    outcomes.insert(fields.substr(0, fields.find(" elapsed_ms=")));
    EXPECT_NE(line.find(" elapsed_ms="), std::string::npos) << line;
  }
  // A multiset, because concurrent calls log in no fixed order. The second "tool=echo ok=false" is
  // the call with the duplicated key.
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"tool=echo ok=true", "tool=fail ok=false", "tool=fs_raed ok=false",
                                                  "tool=ECHO ok=false", "tool=echo ok=false", "tool=throw ok=false"}));
}

// Sends ten 500 ms waits at once to check that no more than eight run together and that the rest
// start in the order they arrived.
TEST(Session, RunsEightCallsAtOnceInArrivalOrder) {
  test::LogWatch log;
  TestRelay relay;
  LinkFixture fixture(relay);
  auto results = std::make_shared<std::vector<json>>();
  relay.add_script([results](RelayConnection& connection) -> asio::awaitable<void> {
    co_await TestRelay::handshake(connection);
    for (int i = 1; i <= 10; ++i) {
      co_await connection.send_json(test::wait_call(i, std::to_string(i), 500));
    }
    *results = co_await receive_results(connection, 10);
    co_await connection.close();
  });
  common::Runtime runtime;
  SessionRun run(runtime, fixture.config());
  ASSERT_TRUE(run.result().has_value());
  ASSERT_EQ(results->size(), 10u);

  const auto started = fixture.probe->started();
  ASSERT_EQ(started.size(), 10u);
  // The first eight may start in any order among themselves; 9 and 10 must take the next free
  // slots, in that order.
  EXPECT_EQ(std::set<std::string>(started.begin(), started.begin() + 8),
            (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(started[8], "9");
  EXPECT_EQ(started[9], "10");
  EXPECT_EQ(fixture.probe->most_running(), 8u);
  // The wait for a slot does not count: every call took about its own 500 ms, the last two too.
  for (const auto& line : log.wait_for(kLink, "tool call", 10)) {
    // Skipping 11 characters passes "elapsed_ms=". Calls 9 and 10 wait about 500 ms for a slot;
    // counting that wait would push them near 1000 ms, past the 900 ms bound.
    const auto elapsed = std::stoul(line.substr(line.find("elapsed_ms=") + 11));
    EXPECT_GE(elapsed, 500u) << line;
    EXPECT_LT(elapsed, 900u) << line;
  }
}

TEST(Session, CancelStopsARunningOrAWaitingCallWithoutAnAnswer) {
  test::LogWatch log;
  TestRelay relay;
  LinkFixture fixture(relay);
  auto probe = fixture.probe;
  auto results = std::make_shared<std::vector<json>>();
  auto late = std::make_shared<Frame>();
  relay.add_script([results, probe, late](RelayConnection& connection) -> asio::awaitable<void> {
    co_await TestRelay::handshake(connection);
    for (int i = 1; i <= 10; ++i) {
      co_await connection.send_json(test::wait_call(i, std::to_string(i), 600));
    }
    // Waiting for eight starts guarantees that call 3 is running and call 10 is queued when the
    // cancels arrive.
    const auto eight_running = [probe] { return probe->started().size() == 8; };
    co_await until(connection, eight_running);
    co_await connection.send_json(cancel(3));   // running
    co_await connection.send_json(cancel(10));  // waiting for a slot
    *results = co_await receive_results(connection, 8);
    *late = co_await connection.receive(500ms);
    co_await connection.close();
  });
  common::Runtime runtime;
  SessionRun run(runtime, fixture.config());
  ASSERT_TRUE(run.result().has_value());

  std::set<std::uint64_t> ids;
  for (const auto& result : *results) ids.insert(result.at("call_id").get<std::uint64_t>());
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(late->kind, Frame::Kind::TimedOut) << late->data;
  const auto started = fixture.probe->started();
  EXPECT_EQ(std::count(started.begin(), started.end(), "10"), 0);  // never started
  const auto finished = fixture.probe->finished();
  EXPECT_EQ(std::count(finished.begin(), finished.end(), "3"), 0);  // stopped in its wait
  // Cancelled calls are not logged, only the eight that finished.
  EXPECT_EQ(log.events(kLink, "tool call").size(), 8u);
}

TEST(Session, ASecondCallWithARunningIdRunsBesideItAndTakesTheCancel) {
  struct Case {
    const char* name;
    json second;                       // a second call with call_id 7
    std::size_t running;               // tools running once it has started
    std::vector<std::string> answers;  // the result texts, in order
  };
  const Case cases[] = {
      // A task: the cancel stops it well before its 5 s.
      {"waiting tool", test::wait_call(7, "second", 5000), 2, {"first"}},
      // Answered at once by the reader: the cancel finds nothing left to stop.
      {"tool answering at once", tool_call(7, "echo", json{{"b", 2}}), 1, {R"({"b":2})", "first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    LinkFixture fixture(relay);
    auto probe = fixture.probe;
    auto results = std::make_shared<std::vector<json>>();
    // Capturing the case by reference holds up because the relay and the run both end within this
    // loop iteration.
    relay.add_script([&c, results, probe](RelayConnection& connection) -> asio::awaitable<void> {
      co_await TestRelay::handshake(connection);
      co_await connection.send_json(test::wait_call(7, "first", 400));
      const auto first_running = [probe] { return probe->started().size() == 1; };
      co_await until(connection, first_running);
      co_await connection.send_json(c.second);
      const std::size_t running = c.running;
      const auto both_started = [probe, running] { return probe->started().size() == running; };
      co_await until(connection, both_started);
      co_await connection.send_json(cancel(7));
      *results = co_await receive_results(connection, 2, 1500ms);
      co_await connection.close();
    });
    common::Runtime runtime;
    SessionRun run(runtime, fixture.config());
    ASSERT_TRUE(run.result().has_value());
    std::vector<std::string> answers;
    for (const auto& result : *results) {
      EXPECT_EQ(result.at("call_id"), 7);
      answers.push_back(result_text(result));
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_TRUE(fixture.probe->wait_until_idle(2s));
    EXPECT_EQ(fixture.probe->finished(), std::vector<std::string>{"first"});
  }
}

TEST(Session, TrafficEitherWayKeepsItAliveAndSilenceEndsIt) {
  TestRelay relay;
  LinkFixture fixture(relay);
  fixture.timings.idle_limit = 1500ms;
  auto silent_since = std::make_shared<std::chrono::steady_clock::time_point>();
  auto alive = std::make_shared<std::vector<json>>();
  relay.add_script([silent_since, alive](RelayConnection& connection) -> asio::awaitable<void> {
    co_await TestRelay::handshake(connection);
    // 1.8 s of relay pings 150 ms apart (each answered with pong), then 1.8 s of WebSocket pings,
    // each longer than the idle limit; the gaps leave a tenth of it, room for a loaded machine.
    for (int i = 0; i < 12; ++i) {
      co_await connection.send_json(test::ping());
      co_await connection.sleep(150ms);
    }
    for (int i = 0; i < 12; ++i) {
      co_await connection.send_ping();
      co_await connection.sleep(150ms);
    }
    // The link's last traffic is its answer, sent after this call left: its silence cannot have
    // begun before this moment (the answer's arrival here comes after it began).
    *silent_since = std::chrono::steady_clock::now();
    co_await connection.send_json(tool_call(1, "echo"));
    *alive = co_await receive_results(connection, 1);
    // The relay keeps reading without sending, so only the session's idle limit can end the
    // connection.
    co_await connection.receive(5s);
  });
  common::Runtime runtime;
  SessionRun run(runtime, fixture.config());
  auto result = run.result();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(is_error(*result, LinkError::Kind::Timeout)) << describe(*result);
  EXPECT_EQ(alive->size(), 1u);  // still online after 3.6 s of pings with a 1.5 s limit
  // The session ended no sooner than 1.5 s after its last traffic, so the idle limit counts from
  // traffic and not from the start of the session.
  EXPECT_GE(ended - *silent_since, 1500ms);
  const auto messages = test::received_messages(relay.connections().at(0));
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const json& m) { return m.at("type") == "pong"; }), 12);
}

TEST(Session, AWriteStuckOnADeadPeerKeepsNeitherTheIdleLimitNorShutdownFromActing) {
  common::Runtime runtime;
  // The writer task is stuck (big runs as a task), or the reader itself, sending an answer it
  // served (echo answers at once).
  for (const std::string tool : {"big", "echo"}) {
    for (const bool stop : {false, true}) {
      SCOPED_TRACE(tool + (stop ? ", shutdown" : ", idle limit"));
      test::LogWatch log;
      TestRelay relay;
      LinkFixture fixture(relay);
      // The idle limit must outlast the reading of every call up to the stuck write: a loaded
      // machine may take over a second for one of these megabyte frames.
      fixture.timings.idle_limit = stop ? 60s : 3s;
      relay.add_script([tool](RelayConnection& connection) -> asio::awaitable<void> {
        co_await TestRelay::handshake(connection);
        // The relay stops reading, so the session's outgoing frames fill the socket buffers and
        // its writes block.
        connection.stop_reading();
        // 16 MiB of results: more than the socket buffers hold.
        for (int i = 1; i <= 16; ++i) {
          const json arguments =
              tool == "big" ? json{{"bytes", 1 << 20}} : json{{"pad", std::string(std::size_t{1} << 20, 'x')}};
          const json call = tool_call(i, tool, arguments);
          co_await connection.send_json(call);
        }
        co_await connection.sleep(20s);
      });
      SessionRun run(runtime, fixture.config());
      // The reader stops at the answer it cannot send; tasks all finish and queue theirs. The
      // bounds only end a failing run: a loaded machine may take many seconds over these frames.
      const std::size_t calls = tool == "big" ? 16 : 1;
      ASSERT_GE(log.wait_for(kLink, "tool call", calls, 60s).size(), calls);
      if (stop) {
        // The pause lets the write become stuck before stop is called.
        std::this_thread::sleep_for(300ms);
        run.stop();
      }
      auto result = run.result(60s);
      ASSERT_TRUE(result.has_value());
      if (stop) {
        EXPECT_EQ(*result, SessionResult(EndedByShutdown{})) << describe(*result);
      } else {
        EXPECT_TRUE(is_error(*result, LinkError::Kind::Timeout)) << describe(*result);
      }
    }
  }
}

TEST(Session, ShutdownSendsOneCloseFrameAndCancelsTheCalls) {
  test::LogWatch log;
  TestRelay relay;
  LinkFixture fixture(relay);
  relay.add_script([](RelayConnection& connection) -> asio::awaitable<void> {
    co_await TestRelay::handshake(connection);
    // Three 20 s waits that only a cancel can end within the test's bounds.
    for (int i = 1; i <= 3; ++i) co_await connection.send_json(test::wait_call(i, std::to_string(i), 20000));
    // Drains text frames until the close or a 10 s silence, so every frame the session sends on
    // shutdown is recorded.
    for (;;) {
      const Frame frame = co_await connection.receive(10s);
      if (frame.kind != Frame::Kind::Text) break;
    }
  });
  common::Runtime runtime;
  SessionRun run(runtime, fixture.config());
  // Polls for up to about 5 s until all three calls are running, so the stop finds them mid-run.
  for (int i = 0; i < 500 && fixture.probe->started().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fixture.probe->started().size(), 3u);
  run.stop();
  auto result = run.result(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, SessionResult(EndedByShutdown{})) << describe(*result);

  ASSERT_TRUE(relay.wait_for_ended_connections(1));
  const auto record = relay.connections().at(0);
  std::vector<Frame> closes;
  std::copy_if(record.frames.begin(), record.frames.end(), std::back_inserter(closes),
               [](const Frame& frame) { return frame.kind == Frame::Kind::Close; });
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].code, 0);                           // no code, no reason
  // One message received, the hello, so no cancelled call produced a result.
  EXPECT_EQ(test::received_messages(record).size(), 1u);  // the hello only: no results
  // The calls stop: none finishes, none is logged.
  EXPECT_TRUE(fixture.probe->wait_until_idle(2s));
  EXPECT_TRUE(fixture.probe->finished().empty());
  EXPECT_TRUE(log.events(kLink, "tool call").empty());
}

TEST(Session, AStopDuringTheHandshakeNeverShowsOnline) {
  common::Runtime runtime;
  {
    // Stopped while waiting for welcome, which then comes: the session ends by shutdown, closing.
    TestRelay relay;
    LinkFixture fixture(relay);
    relay.add_script([](RelayConnection& connection) -> asio::awaitable<void> {
      co_await connection.send_json(test::challenge());
      co_await connection.receive_json();
      co_await connection.sleep(300ms);
      co_await connection.send_json(test::welcome());
      for (;;) {
        const Frame frame = co_await connection.receive(5s);
        if (frame.kind != Frame::Kind::Text) break;
      }
    });
    SessionRun run(runtime, fixture.config());
    // Polls until the relay has recorded a frame, the hello, so the stop lands while the session
    // waits for the welcome that comes 300 ms later.
    for (int i = 0; i < 500 && (relay.connection_count() == 0 || relay.connections().at(0).frames.empty()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    run.stop();
    auto result = run.result(5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SessionResult(EndedByShutdown{})) << describe(*result);
    // Sleeping 400 ms outlasts the welcome's 300 ms delay, so a late Online status would have been
    // recorded.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(run.statuses().seen().empty());
    ASSERT_TRUE(relay.wait_for_ended_connections(1));
    EXPECT_EQ(relay.connections().at(0).frames.back().kind, Frame::Kind::Close);
  }
  {
    // Stopped while connecting to a server that never answers the upgrade: ends at once rather
    // than after the 5 s step.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    TestRelay relay;  // only for the fixture's defaults
    LinkFixture fixture(relay);
    // Points the session at the silent acceptor, keeping the fixture's other settings from the
    // unused relay.
    fixture.relay_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    SessionRun run(runtime, fixture.config());
    std::this_thread::sleep_for(100ms);
    run.stop();
    // A 2 s bound on the result, below the 5 s handshake step, shows that the stop interrupted the
    // connect.
    auto result = run.result(2s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SessionResult(EndedByShutdown{})) << describe(*result);
  }
}

TEST(Session, ConnectsOverTlsOnlyToATrustedCertificateForTheHost) {
  common::Runtime runtime;
  {
    TestRelay relay({.tls = true});
    LinkFixture fixture(relay);
    relay.add_script([](RelayConnection& connection) -> asio::awaitable<void> {
      co_await TestRelay::handshake(connection);
      co_await connection.close();
    });
    SessionRun run(runtime, fixture.config());
    auto result = run.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(is_error(*result, LinkError::Kind::Closed)) << describe(*result);
    // A 0 ms wait means Online was already published, so the TLS link completed the handshake.
    EXPECT_TRUE(run.statuses().wait_for(LinkStatus::Kind::Online, 0ms));
  }
  struct Case {
    const char* name;
    test::TestRelayOptions options;
    bool trust_root;
  };
  const Case cases[] = {
      {"untrusted root", {.tls = true}, false},
      {"another host's certificate",
       {.tls = true, .certificate_dns_names = {"relay.example.org"}, .certificate_ip_addresses = {}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(c.options);
    LinkFixture fixture(relay);
    // Clearing the root leaves the session with no extra trust for the test certificate.
    if (!c.trust_root) fixture.root_pem.clear();
    SessionRun run(runtime, fixture.config());
    auto result = run.result();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(is_error(*result, LinkError::Kind::WebSocket)) << describe(*result);
    EXPECT_NE(describe(*result).find("certificate verify failed"), std::string::npos) << describe(*result);
    // The relay counts no connection, so the TLS failure ended the attempt before any upgrade
    // reached it.
    EXPECT_EQ(relay.connection_count(), 0u);
  }
}

}  // namespace
}  // namespace quorvel::agent
