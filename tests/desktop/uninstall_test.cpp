// The uninstaller on a temporary home: what it removes (exactly the listed things), what it
// keeps (the log, foreign files), and when it stops.
#include <gtest/gtest.h>

#include <set>

#include "agent/device_key.hpp"
#include "agent/settings.hpp"
#include "desktop/fake_dialogs.hpp"
#include "desktop/install.hpp"
#include "desktop/instance_lock.hpp"
#include "desktop/own_files.hpp"
#include "desktop/uninstall.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

const std::string kConfirm =
    "confirm: Uninstall Quorvel? | Quorvel will be removed from this computer and signed out. Your files are not "
    "affected.";

// Every path below the folder, relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.insert(fs::relative(entry.path(), root).string());
  }
  return paths;
}

// An installed, signed-in Quorvel with a log, next to files that are not ours.
struct InstalledHome {
  test::TempHome home;
  test::TempDir downloads;
  test::MemorySecretStore store;

  InstalledHome() {
    auto program = downloads.file("quorvel", "#!/bin/sh\n");
    test::FakeDialogs dialogs;
    InstallEnv env;
    env.program = program;
    env.dialogs = &dialogs;
    env.launch = [](const fs::path&, std::span<const std::string>) -> Expected<pid_t, common::IoError> { return 1; };
    auto lock = acquire_instance_lock();
    EXPECT_TRUE(lock);
    EXPECT_EQ(install_self(false, *lock, env), 0);
    agent::Settings settings = agent::default_settings();
    settings.device = agent::DeviceRecord{"dev-1", "a@example.com"};
    EXPECT_TRUE(agent::save_settings(settings));
    auto entry = agent::device_key_entry(store);
    const std::uint8_t key[] = {1, 2, 3};
    EXPECT_TRUE((*entry)->store_secret(key));
    test::write_file(home.data() / "quorvel/logs/quorvel.log", "a log line\n");
    test::write_file(home.home() / ".local/lib/other/keep", "foreign");
    test::write_file(home.config() / "autostart/other.desktop", "foreign");
    test::write_file(home.data() / "applications/other.desktop", "foreign");
  }
  bool key_stored() const { return store.secret(agent::kDeviceKeyService, agent::kDeviceKeyUser).has_value(); }
};

TEST(Uninstall, RemovesExactlyOurThingsAndKeepsTheLog) {
  InstalledHome installed;
  const auto before = tree(installed.home.root());
  test::FakeDialogs dialogs(true);
  EXPECT_EQ(uninstall(dialogs, installed.store), 0);
  EXPECT_EQ(dialogs.shown, (std::vector<std::string>{kConfirm, "information: Quorvel was removed."}));

  const std::set<std::string> removed = {
      "home/.local/lib/quorvel",
      "home/.local/lib/quorvel/quorvel",
      "home/.local/lib/quorvel/quorvel.svg",  // the icon goes with the folder
      "data/applications/quorvel.desktop",
      "config/autostart/quorvel.desktop",
      "config/quorvel",
      "config/quorvel/config.toml",
  };
  std::set<std::string> expected;
  for (const auto& path : before) {
    if (!removed.contains(path)) expected.insert(path);
  }
  for (const auto& path : removed) EXPECT_TRUE(before.contains(path)) << path << " was never there";
  EXPECT_EQ(tree(installed.home.root()), expected);
  EXPECT_FALSE(installed.key_stored());
  EXPECT_EQ(test::read_file(installed.home.data() / "quorvel/logs/quorvel.log"), "a log line\n");
}

TEST(Uninstall, DeclinedOrBlockedByARunningCopyChangesNothing) {
  struct Row {
    const char* name;
    bool answer;
    bool copy_running;
    int exit_code;
    std::vector<std::string> shown;
  };
  const std::vector<Row> rows = {
      {"declined", false, false, 0, {kConfirm}},
      {"a copy runs",
       true,
       true,
       1,
       {kConfirm, "error: Quit Quorvel from its menu in the notification area first, then uninstall again."}},
      {"declined while a copy runs: asked before the lock", false, true, 0, {kConfirm}},
  };
  for (const auto& row : rows) {
    InstalledHome installed;
    std::optional<InstanceLock> running;
    if (row.copy_running) running = acquire_instance_lock();
    const auto before = tree(installed.home.root());
    test::FakeDialogs dialogs(row.answer);
    EXPECT_EQ(uninstall(dialogs, installed.store), row.exit_code) << row.name;
    EXPECT_EQ(dialogs.shown, row.shown) << row.name;
    EXPECT_EQ(tree(installed.home.root()), before) << row.name;
    EXPECT_TRUE(installed.key_stored()) << row.name;
  }
}

TEST(Uninstall, SucceedsWhenNothingIsThere) {
  test::TempHome home;
  test::MemorySecretStore store;
  test::FakeDialogs dialogs(true);
  EXPECT_EQ(uninstall(dialogs, store), 0);
  EXPECT_EQ(dialogs.shown.back(), "information: Quorvel was removed.");
}

TEST(Uninstall, CredentialStoreFailureStopsWithTheWholeChain) {
  InstalledHome installed;
  installed.store.fail_with(platform::SecretStoreError::platform_failure("locked"));
  test::FakeDialogs dialogs(true);
  EXPECT_EQ(uninstall(dialogs, installed.store), 1);
  EXPECT_EQ(dialogs.shown.back(),
            "error: Quorvel could not be fully removed: cannot delete the device key: Platform secure storage "
            "failure: locked");
  // Steps already done stay done; the later ones never ran.
  EXPECT_FALSE(fs::exists(installed.home.config() / "autostart/quorvel.desktop"));
  EXPECT_TRUE(fs::exists(installed.home.home() / ".local/lib/quorvel/quorvel"));
  EXPECT_TRUE(fs::exists(installed.home.config() / "quorvel/config.toml"));
}

TEST(Uninstall, DeleteDeviceKeyTreatsAMissingKeyAsDone) {
  test::MemorySecretStore store;
  EXPECT_TRUE(delete_device_key(store));
  auto entry = agent::device_key_entry(store);
  const std::uint8_t key[] = {7};
  ASSERT_TRUE((*entry)->store_secret(key));
  EXPECT_TRUE(delete_device_key(store));
  EXPECT_FALSE(store.secret(agent::kDeviceKeyService, agent::kDeviceKeyUser));
  store.fail_with(platform::SecretStoreError::no_storage_access("no bus"));
  auto failed = delete_device_key(store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "cannot delete the device key: Couldn't access platform secure storage: no bus");
}

TEST(OwnFolder, OnlyOurOwnFoldersAreRemovedWhole) {
  test::TempHome home;
  home.set_env("HOME", "/srv/users/quorvel");
  struct Row {
    const char* path;
    bool removable;
  };
  const std::vector<Row> rows = {
      {"/home/u/.local/lib/quorvel", true},
      {"/home/u/.config/quorvel/", true},
      {"/a/b/quorvel", true},
      {"/", false},
      {"", false},
      {"/quorvel", false},
      {"/a/quorvel", false},
      {"/home/u/.local/lib", false},
      {"/home/u/.local/lib/quorvelx", false},
      {"relative/path/to/quorvel", false},
      {"/a/../b/quorvel", false},
      {"/srv/users/quorvel", false},  // the home folder itself
  };
  for (const auto& row : rows) EXPECT_EQ(is_removable_own_folder(row.path, "quorvel"), row.removable) << row.path;

  test::TempDir dir;
  const fs::path foreign = dir.file("outside/keep", "x");
  const fs::path own = dir.dir("a/quorvel");
  fs::create_symlink(foreign.parent_path(), own / "link");
  ASSERT_TRUE(remove_own_folder(own, "quorvel"));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(foreign)) << "a link inside is removed, never followed";
  EXPECT_TRUE(remove_own_folder(own, "quorvel")) << "a folder that is gone is success";
  EXPECT_FALSE(remove_own_folder(dir.dir("a/other"), "quorvel"));
}

}  // namespace
}  // namespace quorvel::desktop
