// The controller with a fake link task, a fake pairing, the in-memory credential store and a
// recording UI proxy: the first start, restarts, sign-in, sign-out, a rejected device and Quit.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "desktop/controller.hpp"
#include "desktop/controller_fakes.hpp"
#include "desktop/sign_in.hpp"
#include "support/log_capture.hpp"
#include "tools/fs/checkpoint.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using test::exit_event;
using test::reload_event;
using test::status_event;

const UiEvent kNotSignedIn = status_event(LinkState::not_signed_in());
const UiEvent kConnecting = status_event(LinkState::connecting());
const UiEvent kOnline = status_event(LinkState::online("ada@example.com"));
const UiEvent kWaiting = status_event(LinkState::waiting_for_sign_in("WDJB-MJHT"));
const UiEvent kOffline = status_event(LinkState::offline());

// The controller on its own runtime thread, with fakes around it.
struct ControllerRun {
  explicit ControllerRun(test::SignedInHome& home) : home(home), pairing(home.store) {}
  ~ControllerRun() {
    if (thread.joinable()) quit();
  }

  void start(bool first_run, ControllerTimings timings = {}) {
    ControllerSetup setup;
    setup.proxy = proxy;
    setup.commands = commands;
    setup.store = &home.store;
    setup.run_link = link.runner();
    setup.pair = pairing.runner();
    setup.notify = notices.sink();
    // No prompt: the tests never ask for approval.
    setup.make_prompt = [] { return std::shared_ptr<agent::ApprovalPrompt>(); };
    setup.timings = timings;
    thread = start_runtime_thread(std::move(setup), first_run);
  }
  void send(ControllerCommand command) { send_command(*commands, command); }
  // Sends Quit and waits for the thread; when UiEvent::Exit was posted.
  std::optional<std::chrono::steady_clock::time_point> quit() {
    send(ControllerCommand::Quit);
    auto exited = proxy->wait_for(exit_event());
    thread.join();
    return exited;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> found;
    for (auto& line : test::LogCapture::instance().lines_since(log_mark)) {
      if (line.starts_with("ERROR Quorvel")) found.push_back(line);
    }
    return found;
  }

  test::SignedInHome& home;
  std::shared_ptr<test::RecordingProxy> proxy = std::make_shared<test::RecordingProxy>();
  CommandQueuePtr commands = make_command_queue();
  test::FakeLink link;
  test::FakePairing pairing;
  test::NoticeLog notices;
  std::size_t log_mark = test::LogCapture::instance().mark();
  std::thread thread;
};

// The first start in its three outcomes, with and without --first-run.
TEST(Controller, FirstStart) {
  struct Row {
    const char* name;
    bool device;
    const char* relay;
    bool first_run;
    std::vector<UiEvent> events;  // posted before Quit
    int sign_ins;
    std::vector<std::string> notices;
  };
  const std::vector<Row> rows = {
      {"signed_in", true, "http://127.0.0.1:9", false, {kConnecting, kOnline}, 0, {}},
      {"signed_in_first_run", true, "http://127.0.0.1:9", true, {kConnecting, kOnline}, 0, {}},
      {"not_signed_in", false, "http://127.0.0.1:9", false, {kNotSignedIn}, 0, {}},
      {"not_signed_in_first_run_signs_in", false, "http://127.0.0.1:9", true, {kNotSignedIn, kWaiting}, 1, {}},
      // A signed-in computer whose link cannot start is offline, not signed out.
      {"error_first_run_does_not_sign_in",
       true,
       "relay.example.com",
       true,
       {kOffline},
       0,
       {"the relay URL in the settings is invalid"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::SignedInHome home(row.device);
    auto settings = home.settings();
    settings.relay = row.relay;
    ASSERT_TRUE(agent::save_settings(settings));
    ControllerRun run(home);
    run.start(row.first_run);
    ASSERT_TRUE(run.proxy->wait_for(row.events.back()));
    std::this_thread::sleep_for(50ms);  // room for anything that should not come
    EXPECT_EQ(run.proxy->events(), row.events);
    EXPECT_EQ(run.pairing.started(), row.sign_ins);
    EXPECT_EQ(run.notices.notices(), row.notices);
    const auto errors = run.errors();
    if (row.notices.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("ERROR Quorvel::controller: the relay URL in the settings is invalid: "))
          << errors[0];
    }
    ASSERT_TRUE(run.quit());
  }
}

// A profile change restarts the link: the old one is stopped, the new one gets a new context
// with the new profile, a new approval broker and an empty undo store.
TEST(Controller, SettingsChangedRestartsWithANewContext) {
  test::SignedInHome home;
  ControllerRun run(home);
  run.start(false);
  ASSERT_TRUE(run.link.wait_started(1));
  ASSERT_TRUE(run.proxy->wait_for(kOnline));
  auto first = run.link.configs()[0];
  first.context.checkpoints->push(tools::fs::Checkpoint{"/tmp/x", std::string("old"), "fs_write", {}});
  EXPECT_EQ(first.context.policy->profile, policy::PermissionProfile::Developer);

  ASSERT_TRUE(agent::update_settings([](agent::Settings& s) { s.profile = policy::PermissionProfile::ReadOnly; }));
  run.send(ControllerCommand::SettingsChanged);
  ASSERT_TRUE(run.link.wait_started(2));
  ASSERT_TRUE(run.proxy->wait_for(kOnline, 2));
  const auto second = run.link.configs()[1];
  EXPECT_EQ(run.link.ended(), 1);  // the first link was stopped before the second started
  EXPECT_EQ(second.context.policy->profile, policy::PermissionProfile::ReadOnly);
  EXPECT_NE(second.context.checkpoints, first.context.checkpoints);
  EXPECT_EQ(second.context.checkpoints->count(), 0u);
  EXPECT_NE(second.approvals, first.approvals);
  EXPECT_EQ(second.context.approver, std::static_pointer_cast<tools::Approver>(second.approvals));
  EXPECT_EQ(second.device_id, "dev-1");
  // Two starts give the same tool list.
  ASSERT_EQ(second.tools.size(), first.tools.size());
  for (std::size_t i = 0; i < first.tools.size(); ++i) EXPECT_EQ(second.tools[i].name, first.tools[i].name);
  EXPECT_EQ(run.proxy->events(), (std::vector<UiEvent>{kConnecting, kOnline, kConnecting, kOnline}));
}

// A restart that fails, or that finds the computer signed out, tells the tray: it would otherwise
// keep showing "Online" for a link that is gone. A failure leaves the signed-in computer offline
// (the error shown as a notice); "not signed in" only when the key or the device record is gone.
// Without a link before, a restart that finds the computer signed out posts nothing.
TEST(Controller, RestartThatDoesNotStartResetsTheTray) {
  test::SignedInHome home;
  ControllerRun run(home);
  run.start(false);
  ASSERT_TRUE(run.proxy->wait_for(kOnline));

  // A workspace folder whose name fails the check, and a settings file edited by hand into
  // something that is not TOML (the device record may well be there): offline, and the notice.
  const auto path = home.home.config() / "quorvel/config.toml";
  const std::string good = test::read_file(path);
  const auto bad_folder = home.home.root() / "trailing dot.";
  std::filesystem::create_directories(bad_folder);
  ASSERT_TRUE(agent::update_settings([&](agent::Settings& s) { s.roots.push_back(bad_folder); }));
  run.send(ControllerCommand::SettingsChanged);
  ASSERT_TRUE(run.proxy->wait_for(kOffline));
  EXPECT_EQ(run.link.ended(), 1);
  test::write_file(path, "relay = [\n");
  run.send(ControllerCommand::SettingsChanged);
  ASSERT_TRUE(run.proxy->wait_for(kOffline, 2));
  EXPECT_EQ(run.notices.notices(),
            (std::vector<std::string>{"a workspace folder cannot be used", path.string() + " is not valid"}));
  ASSERT_EQ(run.errors().size(), 2u);

  // Mended: online again. Then the key goes from the credential store: not signed in, no notice.
  test::write_file(path, good);
  run.send(ControllerCommand::SettingsChanged);
  ASSERT_TRUE(run.proxy->wait_for(kOnline, 2));
  ASSERT_TRUE((*agent::device_key_entry(home.store))->delete_secret());
  run.send(ControllerCommand::SettingsChanged);
  ASSERT_TRUE(run.proxy->wait_for(kNotSignedIn));
  EXPECT_EQ(run.link.ended(), 2);

  // Not signed in and no link: nothing is posted, nothing started.
  const auto before = run.proxy->events().size();
  run.send(ControllerCommand::SettingsChanged);
  run.send(ControllerCommand::Quit);
  ASSERT_TRUE(run.proxy->wait_for(exit_event()));
  run.thread.join();
  EXPECT_EQ(run.proxy->events().size(), before + 1);
  EXPECT_EQ(run.notices.notices().size(), 2u);
  EXPECT_EQ(run.link.configs().size(), 2u);
}

// Sign-out: key first, then the device record; a key that cannot be deleted keeps the record,
// and the tray is reset either way.
TEST(Controller, SignOut) {
  for (bool deletion_fails : {false, true}) {
    SCOPED_TRACE(deletion_fails ? "deletion fails" : "deletion works");
    test::SignedInHome home;
    ControllerRun run(home);
    run.start(false);
    ASSERT_TRUE(run.proxy->wait_for(kOnline));
    if (deletion_fails) home.store.fail_with(platform::SecretStoreError::platform_failure("the keyring is locked"));
    run.send(ControllerCommand::SignOut);
    ASSERT_TRUE(run.proxy->wait_for(kNotSignedIn));
    EXPECT_EQ(run.proxy->events(), (std::vector<UiEvent>{kConnecting, kOnline, reload_event(), kNotSignedIn}));
    EXPECT_EQ(run.link.ended(), 1);
    EXPECT_TRUE(run.notices.notices().empty());
    home.store.fail_with(std::nullopt);
    EXPECT_EQ(home.settings().device.has_value(), deletion_fails);
    EXPECT_EQ(home.key_stored(), deletion_fails);
    const auto errors = run.errors();
    if (deletion_fails) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0],
                "ERROR Quorvel::controller: cannot delete the device key: Platform secure storage failure: the keyring "
                "is locked");
    } else {
      EXPECT_TRUE(errors.empty());
    }
    // The rest of the settings file is untouched.
    EXPECT_EQ(home.settings().relay, "http://127.0.0.1:9");
  }
}

// The relay refuses the device: signed out once, the notice once, no Offline.
TEST(Controller, RejectedSignsOutAndTellsTheUserOnce) {
  test::SignedInHome home;
  ControllerRun run(home);
  run.link.script = {agent::LinkStatus::online("ada@example.com", "desk"), agent::LinkStatus::rejected()};
  run.start(false);
  ASSERT_TRUE(run.proxy->wait_for(kNotSignedIn));
  std::this_thread::sleep_for(100ms);
  const auto events = run.proxy->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), kNotSignedIn), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), status_event(LinkState::offline())), 0);
  EXPECT_EQ(events.back(), kNotSignedIn);
  EXPECT_EQ(run.notices.notices(), std::vector<std::string>{std::string(kDeviceRemovedNotice)});
  EXPECT_FALSE(home.settings().device);
  EXPECT_FALSE(home.key_stored());
}

// UpdateRequired only changes the state; a later SettingsChanged starts a new link at once.
TEST(Controller, UpdateRequiredOnlyChangesTheState) {
  test::SignedInHome home;
  ControllerRun run(home);
  run.link.script = {agent::LinkStatus::update_required()};
  run.start(false);
  const UiEvent update = status_event(LinkState::update_required());
  ASSERT_TRUE(run.proxy->wait_for(update));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run.proxy->events(), (std::vector<UiEvent>{kConnecting, update}));
  EXPECT_TRUE(run.notices.notices().empty());
  EXPECT_TRUE(home.settings().device);
  EXPECT_TRUE(home.key_stored());

  run.link.script = {agent::LinkStatus::online("ada@example.com", "desk")};
  const auto before = std::chrono::steady_clock::now();
  run.send(ControllerCommand::SettingsChanged);
  ASSERT_TRUE(run.proxy->wait_for(kOnline));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

// One sign-in at a time; a failed one can be tried again; a successful one starts the link.
TEST(Controller, SignIn) {
  test::SignedInHome home(false, false);
  ControllerRun run(home);
  run.start(false);
  ASSERT_TRUE(run.proxy->wait_for(kNotSignedIn));
  run.send(ControllerCommand::SignIn);
  run.send(ControllerCommand::SignIn);
  ASSERT_TRUE(run.proxy->wait_for(kWaiting));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(run.pairing.started(), 1);

  run.pairing.answer(false);
  ASSERT_TRUE(run.proxy->wait_for(kNotSignedIn, 2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run.notices.notices(),
            std::vector<std::string>{"Quorvel could not sign in: the request was denied in the browser"});
  auto lines = test::LogCapture::instance().lines_since(run.log_mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN Quorvel::controller: pairing failed: the request was denied in the browser"),
            lines.end())
      << testing::PrintToString(lines);

  run.send(ControllerCommand::SignIn);
  ASSERT_TRUE(run.proxy->wait_for(kWaiting, 2));
  EXPECT_EQ(run.pairing.started(), 2);
  run.pairing.answer(true);
  const UiEvent online_new = status_event(LinkState::online("ada@example.com"));
  ASSERT_TRUE(run.proxy->wait_for(online_new));
  ASSERT_TRUE(run.link.wait_started(1));
  EXPECT_EQ(run.link.configs()[0].device_id, "dev-new");
  const auto events = run.proxy->events();
  EXPECT_EQ(std::vector<UiEvent>(events.end() - 3, events.end()),
            (std::vector<UiEvent>{reload_event(), kConnecting, online_new}));
}

// Quit cancels a running sign-in: it posts nothing afterwards.
TEST(Controller, QuitCancelsTheSignIn) {
  test::SignedInHome home(false, false);
  ControllerRun run(home);
  run.start(true);
  ASSERT_TRUE(run.proxy->wait_for(kWaiting));
  ASSERT_TRUE(run.quit());
  run.pairing.answer(false);  // nobody waits for it any more
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run.proxy->events(), (std::vector<UiEvent>{kNotSignedIn, kWaiting, exit_event()}));
  EXPECT_TRUE(run.notices.notices().empty());
}

// Quit waits at most 5 seconds for a link that ignores its shutdown flag, and never aborts it;
// without a link Exit follows at once.
TEST(Controller, QuitWaitsForTheLinkAtMostFiveSeconds) {
  {
    test::SignedInHome home;
    ControllerRun run(home);
    run.link.ignore_shutdown = true;
    run.start(false);
    ASSERT_TRUE(run.proxy->wait_for(kOnline));
    const auto asked = std::chrono::steady_clock::now();
    const auto exited = run.quit();
    ASSERT_TRUE(exited);
    EXPECT_GE(*exited - asked, 4900ms);
    EXPECT_LT(*exited - asked, 8s);
    EXPECT_EQ(run.proxy->events().back(), exit_event());
  }
  {
    test::SignedInHome home(false, false);
    ControllerRun run(home);
    run.start(false);
    ASSERT_TRUE(run.proxy->wait_for(kNotSignedIn));
    const auto asked = std::chrono::steady_clock::now();
    const auto exited = run.quit();
    ASSERT_TRUE(exited);
    EXPECT_LT(*exited - asked, 1s);
  }
}

// A stubborn link is left running, not aborted, when Quit's wait ends.
TEST(Controller, StopLinkLeavesAStubbornLinkRunning) {
  test::SignedInHome home;
  ControllerRun run(home);
  run.link.ignore_shutdown = true;
  ControllerTimings timings;
  timings.stop_limit = 200ms;
  run.start(false, timings);
  ASSERT_TRUE(run.proxy->wait_for(kOnline));
  run.send(ControllerCommand::SettingsChanged);
  ASSERT_TRUE(run.link.wait_started(2));
  EXPECT_EQ(run.link.running(), 2);  // the first one was not aborted
  EXPECT_EQ(run.link.ended(), 0);
}

// The runtime cannot be built: exactly one error event, nothing posted, later commands go nowhere.
TEST(Controller, RuntimeThatCannotBeBuilt) {
  test::SignedInHome home;
  auto proxy = std::make_shared<test::RecordingProxy>();
  auto commands = make_command_queue();
  const auto mark = test::LogCapture::instance().mark();
  ControllerSetup setup;
  setup.proxy = proxy;
  setup.commands = commands;
  setup.store = &home.store;
  setup.make_runtime = []() -> std::unique_ptr<common::Runtime> {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  start_runtime_thread(std::move(setup), true).join();
  EXPECT_TRUE(proxy->events().empty());
  EXPECT_EQ(test::LogCapture::instance().lines_since(mark),
            std::vector<std::string>{"ERROR Quorvel: cannot start the runtime: Resource temporarily unavailable"});
  EXPECT_TRUE(commands->is_closed());
}

}  // namespace
}  // namespace quorvel::desktop
