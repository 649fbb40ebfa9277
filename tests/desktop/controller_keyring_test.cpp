// The controller against a real gnome-keyring whose login collection is locked: reading the
// device key waits on an unlock prompt that nobody answers, and neither the start nor Quit may
// hang on it. The keyring runs in a D-Bus session of its own (a child of this test binary), so
// locking it never disturbs tests that use the shared keyring at the same time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/controller.hpp"
#include "desktop/controller_fakes.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChildVariable = "QUORVEL_TEST_LOCKED_KEYRING";

bool on_path(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

// The controller with the desktop session's Secret Service and the fake link, until Quit.
struct KeyringRun {
  explicit KeyringRun(ControllerTimings timings) {
    ControllerSetup setup;
    setup.proxy = proxy;
    setup.commands = commands;
    setup.run_link = link.runner();
    setup.notify = notices.sink();
    setup.make_prompt = [] { return std::shared_ptr<agent::ApprovalPrompt>(); };
    setup.timings = timings;
    thread = start_runtime_thread(std::move(setup), false);
  }
  ~KeyringRun() {
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<test::RecordingProxy> proxy = std::make_shared<test::RecordingProxy>();
  CommandQueuePtr commands = make_command_queue();
  test::FakeLink link;
  test::NoticeLog notices;
  std::thread thread;
};

TEST(ControllerKeyring, LockedLoginCollectionHoldsUpNeitherTheStartNorQuit) {
  if (std::getenv(kChildVariable) == nullptr) {
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon") || !on_path("gdbus")) {
      GTEST_SKIP() << "needs dbus-run-session, gnome-keyring-daemon and gdbus";
    }
    test::TempHome home;  // the child's keyring files live here
    test::TempDir scratch;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path output = scratch.path() / "child.log";
    const std::string command = fmt::format(
        "{}=1 timeout 120 dbus-run-session -- bash -c 'eval \"$(printf quorvel-test | gnome-keyring-daemon --unlock "
        "--components=secrets)\"; export GNOME_KEYRING_CONTROL; exec \"$0\" "
        "--gtest_filter=ControllerKeyring.LockedLoginCollectionHoldsUpNeitherTheStartNorQuit' '{}' >'{}' 2>&1",
        kChildVariable, self.string(), output.string());
    const int status = std::system(command.c_str());
    const std::string log = test::read_file(output);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
    return;
  }

  // A signed-in computer whose key is in the login collection, which is then locked.
  test::SignedInHome home(true, false);
  {
    auto generated = agent::DeviceKey::generate();
    auto entry = agent::device_key_entry();
    ASSERT_TRUE(entry);
    ASSERT_TRUE((*entry)->store_secret(generated->pkcs8));
  }
  ASSERT_EQ(std::system("timeout 10 gdbus call --session --dest org.freedesktop.secrets --object-path "
                        "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                        "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);

  ControllerTimings timings;
  timings.credential_store_limit = 2s;
  {
    // The start ends (with the key unreadable, or the prompt dismissed) and the tray is told: a
    // key that cannot be read is no sign-out, so the computer is offline.
    KeyringRun run(timings);
    const auto started = std::chrono::steady_clock::now();
    const auto told = run.proxy->wait_for(test::status_event(LinkState::offline()), 1, 10s);
    ASSERT_TRUE(told);
    EXPECT_LT(*told - started, 5s);
    EXPECT_TRUE(run.link.configs().empty());
    for (const auto& notice : run.notices.notices()) EXPECT_EQ(notice, "cannot read the device key");
    // Sign-out cannot delete the key either; the tray is reset in bounded time all the same.
    const auto signing_out = std::chrono::steady_clock::now();
    send_command(*run.commands, ControllerCommand::SignOut);
    const auto reset = run.proxy->wait_for(test::status_event(LinkState::not_signed_in()), 1, 10s);
    ASSERT_TRUE(reset);
    EXPECT_LT(*reset - signing_out, 5s);
    send_command(*run.commands, ControllerCommand::Quit);
    const auto exited = run.proxy->wait_for(test::exit_event(), 1, 5s);
    ASSERT_TRUE(exited);
    EXPECT_LT(*exited - *reset, 2s);
  }
  {
    // Quit sent while the start is still waiting for the key.
    KeyringRun run(timings);
    const auto asked = std::chrono::steady_clock::now();
    send_command(*run.commands, ControllerCommand::Quit);
    const auto exited = run.proxy->wait_for(test::exit_event(), 1, 10s);
    ASSERT_TRUE(exited);
    EXPECT_LT(*exited - asked, 5s);
  }
}

}  // namespace
}  // namespace quorvel::desktop
