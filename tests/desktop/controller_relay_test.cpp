// The controller with the real link against the test relay: a profile change reaches the
// assistant through a restarted link.
#include <gtest/gtest.h>

#include "desktop/controller.hpp"
#include "desktop/controller_fakes.hpp"
#include "support/link_harness.hpp"
#include "support/test_relay.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using test::RelayConnection;
using test::TestRelay;

// What quorvel_status answered on each connection, as the relay received it.
struct StatusAnswers {
  // One entry per relay connection, in the order the answers arrived; "no result" when
  // quorvel_status gave nothing within 20 seconds.
  std::vector<std::string> dumps;
  std::mutex mutex;
  std::condition_variable changed;

  // True once at least `count` answers are recorded, false if 20 seconds pass first.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return dumps.size() >= count; });
  }
};

// Runs on the relay side of each connection. A failed handshake records nothing, so the test's
// wait for that answer times out.
asio::awaitable<void> ask_status(RelayConnection& connection, std::shared_ptr<StatusAnswers> answers) {
  auto hello = co_await TestRelay::handshake(connection);
  if (!hello) co_return;
  co_await connection.send_json(test::tool_call(1, "quorvel_status"));
  std::vector<test::json> results = co_await test::receive_results(connection, 1, 20s);
  {
    std::lock_guard lock(answers->mutex);
    answers->dumps.push_back(results.empty() ? std::string("no result") : results[0].dump());
    answers->changed.notify_all();
  }
  // Stay until the agent closes the link.
  for (;;) {
    // Any frame kind other than text or binary ends the loop, and with it this connection's
    // script.
    const test::Frame frame = co_await connection.receive(30s);
    if (frame.kind != test::Frame::Kind::Text && frame.kind != test::Frame::Kind::Binary) break;
  }
}

TEST(ControllerWithRelay, ProfileChangeRestartsTheLink) {
  TestRelay relay;
  auto answers = std::make_shared<StatusAnswers>();
  // Two scripts, one for the first link and one for the link restarted after the profile change.
  for (int i = 0; i < 2; ++i) {
    relay.add_script([answers](RelayConnection& connection) { return ask_status(connection, answers); });
  }
  test::SignedInHome home;
  // The relay address is written before the controller starts, so the first link already connects
  // here.
  ASSERT_TRUE(agent::update_settings([&relay](agent::Settings& s) { s.relay = relay.base_url(); }));

  auto proxy = std::make_shared<test::RecordingProxy>();
  auto commands = make_command_queue();
  test::NoticeLog notices;
  ControllerSetup setup;
  setup.proxy = proxy;
  setup.commands = commands;
  setup.registry = tools::build_registry();
  setup.store = &home.store;
  setup.notify = notices.sink();
  setup.make_prompt = [] { return std::shared_ptr<agent::ApprovalPrompt>(); };
  std::thread thread = start_runtime_thread(std::move(setup), false);

  // Both links report the same account, so the second wait below counts two equal Online events.
  const UiEvent online = test::status_event(LinkState::online(TestRelay::Welcome{}.account));
  ASSERT_TRUE(proxy->wait_for(online, 1, 20s));
  ASSERT_TRUE(answers->wait_for(1));
  // The profile is saved before SettingsChanged is sent, so the restarted link reads read-only.
  ASSERT_TRUE(agent::update_settings([](agent::Settings& s) { s.profile = policy::PermissionProfile::ReadOnly; }));
  send_command(*commands, ControllerCommand::SettingsChanged);
  ASSERT_TRUE(proxy->wait_for(online, 2, 20s));
  ASSERT_TRUE(answers->wait_for(2));

  send_command(*commands, ControllerCommand::Quit);
  EXPECT_TRUE(proxy->wait_for(test::exit_event()));
  // Joined before reading `dumps`, so no answer is still being written.
  thread.join();

  EXPECT_NE(answers->dumps[0].find("Profile: developer"), std::string::npos) << answers->dumps[0];
  EXPECT_NE(answers->dumps[1].find("Profile: read-only"), std::string::npos) << answers->dumps[1];
  EXPECT_EQ(relay.connection_count(), 2u);
  // No notice means neither the start nor the restart failed.
  EXPECT_TRUE(notices.notices().empty());
}

}  // namespace
}  // namespace quorvel::desktop
