// Start-up up to the loaded settings, with the boxes answered by the test.
#include <gtest/gtest.h>

#include "desktop/fake_dialogs.hpp"
#include "desktop/instance_lock.hpp"
#include "desktop/startup.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

// The second-copy path and the settings failure of start-up, with the boxes answered by the test.
TEST(StartUp, SecondCopyShowsTheNoticeAndExits) {
  // Each test runs in a fresh TempHome, and acquire_instance_lock() without an argument uses a
  // location inside it, so no test sees another's lock or settings.
  test::TempHome home;
  // Held here, this lock stands for a copy that is already running.
  auto first = acquire_instance_lock();
  ASSERT_TRUE(first);
  test::FakeDialogs dialogs;
  StartupEnv env;
  env.dialogs = &dialogs;
  const char* arguments[] = {"quorvel", "--portable"};
  // start_up returns either an exit code (int) or a Started value to go on with.
  auto result = start_up(arguments, env);
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), 0);
  // A second copy shows one notice with a 4000 ms time and exits with 0.
  EXPECT_EQ(dialogs.shown, (std::vector<std::string>{
                               "notice for 4000ms: Quorvel is already running. Find it in the notification area of "
                               "the taskbar."}));
}

TEST(StartUp, PortableStartGoesOnWithSettingsAndLock) {
  test::TempHome home;
  test::FakeDialogs dialogs;
  StartupEnv env;
  env.dialogs = &dialogs;
  // With --portable the install step is skipped and start-up goes on here; --first-run comes
  // through in Started.
  const char* arguments[] = {"quorvel", "--portable", "--first-run"};
  auto result = start_up(arguments, env);
  ASSERT_TRUE(std::holds_alternative<Started>(result));
  auto& started = std::get<Started>(result);
  EXPECT_TRUE(started.first_run);
  EXPECT_TRUE(started.lock.held());
  EXPECT_EQ(started.settings, agent::load_settings().value());
  // The lock is held inside Started, so a further acquire fails for as long as it lives.
  EXPECT_FALSE(acquire_instance_lock());
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST(StartUp, UnreadableSettingsShowTheErrorAndExitWithZero) {
  test::TempHome home;
  // An unterminated TOML array, so loading the settings fails.
  test::write_file(home.config() / "quorvel/config.toml", "relay = [");
  test::FakeDialogs dialogs;
  StartupEnv env;
  env.dialogs = &dialogs;
  const char* arguments[] = {"quorvel", "--portable"};
  auto result = start_up(arguments, env);
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), 0);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_TRUE(dialogs.shown[0].starts_with("error: Quorvel could not load its settings: ")) << dialogs.shown[0];
  // On this path the lock that start_up took is released before it returns.
  EXPECT_TRUE(acquire_instance_lock()) << "the lock is released";
}

TEST(StartUp, FirstStartInstallsStartsTheCopyAndExits) {
  test::TempHome home;
  test::TempDir dir;
  auto program = dir.file("quorvel", "#!/bin/sh\n");
  std::vector<std::vector<std::string>> launches;
  test::FakeDialogs dialogs;
  StartupEnv env;
  env.dialogs = &dialogs;
  // launch is replaced to record the path and arguments instead of starting a process; the
  // returned 1 serves as the pid.
  env.install.program = program;
  env.install.launch = [&](const fs::path& path,
                           std::span<const std::string> arguments) -> Expected<pid_t, common::IoError> {
    launches.push_back({path.string()});
    launches.back().insert(launches.back().end(), arguments.begin(), arguments.end());
    return 1;
  };
  // Without --portable, start_up installs the program under the home's .local/lib/quorvel,
  // launches that copy with --first-run and returns 0.
  const char* arguments[] = {"quorvel"};
  auto result = start_up(arguments, env);
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), 0);
  EXPECT_EQ(
      launches,
      (std::vector<std::vector<std::string>>{{(home.home() / ".local/lib/quorvel/quorvel").string(), "--first-run"}}));
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_TRUE(acquire_instance_lock()) << "released for the installed copy";
}

TEST(StartUp, UninstallIsAskedBeforeTheLockEvenWhileACopyRuns) {
  test::TempHome home;
  auto running = acquire_instance_lock();
  ASSERT_TRUE(running);
  // Passing false makes the fake dialogs answer no to every confirmation.
  test::FakeDialogs dialogs(false);
  StartupEnv env;
  env.dialogs = &dialogs;
  const char* arguments[] = {"quorvel", "--uninstall"};
  auto result = start_up(arguments, env);
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), 0);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  // The question is asked although another holder has the lock, which shows uninstall is handled
  // before the lock is taken.
  EXPECT_TRUE(dialogs.shown[0].starts_with("confirm: Uninstall Quorvel?")) << dialogs.shown[0];
}

}  // namespace
}  // namespace quorvel::desktop
