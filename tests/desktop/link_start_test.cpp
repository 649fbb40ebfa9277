// start_link on its own: what it reads, what it refuses (the exact texts) and what it gives the
// link, with the in-memory credential store and a fake link task.
#include <gtest/gtest.h>

#include "desktop/controller.hpp"
#include "desktop/controller_fakes.hpp"
#include "desktop/link_start.hpp"
#include "support/temp_dir.hpp"
#include "tools/fs/checkpoint.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A store whose entries cannot even be opened.
class UnopenableStore final : public platform::SecretStore {
 public:
  Expected<std::unique_ptr<platform::SecretEntry>, platform::SecretStoreError> open_entry(std::string_view,
                                                                                          std::string_view) override {
    return unexpected(platform::SecretStoreError::no_storage_access("no Secret Service on the bus"));
  }
};

struct StartFixture {
  explicit StartFixture(test::SignedInHome& home, platform::SecretStore* store = nullptr) {
    ControllerSetup setup;
    setup.proxy = proxy;
    setup.commands = make_command_queue();
    setup.store = store != nullptr ? store : &home.store;
    setup.run_link = link.runner();
    setup.notify = [](std::string) {};
    setup.make_prompt = [] { return std::shared_ptr<agent::ApprovalPrompt>(); };
    setup.timings.credential_store_limit = 2s;
    controller.emplace(std::move(setup));
  }
  ~StartFixture() { runtime.block_on(stop_link(*controller)); }
  Expected<bool, common::Error> start() { return runtime.block_on(start_link(*controller, runtime.executor())); }

  std::shared_ptr<test::RecordingProxy> proxy = std::make_shared<test::RecordingProxy>();
  test::FakeLink link;
  common::Runtime runtime;
  std::optional<Controller> controller;
};

enum class Key { None, Valid, Garbage };

TEST(StartLink, Outcomes) {
  struct Row {
    const char* name;
    bool device;
    Key key;
    const char* relay;
    std::optional<platform::SecretStoreError> store_failure;
    std::string expected;  // "started", "not signed in", or the error's whole chain
  };
  const std::vector<Row> rows = {
      {"signed_in", true, Key::Valid, "http://127.0.0.1:9", {}, "started"},
      {"record_without_key", true, Key::None, "http://127.0.0.1:9", {}, "not signed in"},
      {"key_without_record", false, Key::Valid, "http://127.0.0.1:9", {}, "not signed in"},
      {"garbage_key", true, Key::Garbage, "http://127.0.0.1:9", {}, "the stored device key is invalid"},
      {"garbage_key_without_record", false, Key::Garbage, "http://127.0.0.1:9", {}, "the stored device key is invalid"},
      {"locked_store", true, Key::Valid, "http://127.0.0.1:9",
       platform::SecretStoreError::platform_failure("Cannot unlock the collection"),
       "cannot read the device key: Platform secure storage failure: Cannot unlock the collection"},
      {"store_out_of_reach", false, Key::None, "http://127.0.0.1:9",
       platform::SecretStoreError::no_storage_access("no bus"),
       "cannot read the device key: Couldn't access platform secure storage: no bus"},
      {"bare_host_name",
       true,
       Key::Valid,
       "relay.example.com",
       {},
       "the relay URL in the settings is invalid: relative URL without a base"},
      {"bad_relay_not_signed_in", false, Key::None, "relay.example.com", {}, "not signed in"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::SignedInHome home(row.device, row.key == Key::Valid);
    auto settings = home.settings();
    settings.relay = row.relay;
    ASSERT_TRUE(agent::save_settings(settings));
    if (row.key == Key::Garbage) {
      const std::uint8_t garbage[] = {0x30, 0x03, 0x02, 0x01, 0x00};
      ASSERT_TRUE((*agent::device_key_entry(home.store))->store_secret(garbage));
    }
    if (row.store_failure) home.store.fail_with(row.store_failure);
    StartFixture fixture(home);
    auto started = fixture.start();
    std::string got = !started ? started.error().chain() : (*started ? "started" : "not signed in");
    EXPECT_EQ(got, row.expected);
    EXPECT_EQ(fixture.controller->link.has_value(), started && *started);
    home.store.fail_with(std::nullopt);
    // A key without a record stays where it is.
    if (row.key == Key::Valid) {
      EXPECT_TRUE(home.key_stored());
    }
  }
}

TEST(StartLink, CredentialStoreThatCannotBeOpened) {
  test::SignedInHome home;
  UnopenableStore store;
  StartFixture fixture(home, &store);
  auto started = fixture.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(),
            "cannot open the credential store: Couldn't access platform secure storage: no Secret Service on the bus");
}

TEST(StartLink, SettingsThatCannotBeLoadedAreTheLoadersError) {
  test::SignedInHome home;
  const auto path = home.home.config() / "quorvel/config.toml";
  test::write_file(path, "relay = \"http://127.0.0.1:9\"\nprofile = \"root\"\nroots = []\n");
  StartFixture fixture(home);
  auto started = fixture.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(), path.string() +
                                         " is not valid: unknown variant `root`, expected one of `read-only`, "
                                         "`developer`, `full-access`");
}

// Folders that are missing or are files are left out; the rest are canonical roots in settings
// order; a folder whose name cannot be addressed ends the start.
TEST(StartLink, WorkspaceFolders) {
  test::TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directory_symlink(b, dir.path() / "link-to-b");
  test::write_file(dir.path() / "file", "x");
  {
    test::SignedInHome home(true, true, {dir.path() / "link-to-b", dir.path() / "missing", dir.path() / "file", a});
    StartFixture fixture(home);
    auto started = fixture.start();
    ASSERT_TRUE(started && *started) << (started ? "" : started.error().chain());
    ASSERT_TRUE(fixture.link.wait_started(1));
    EXPECT_EQ(fixture.link.configs()[0].context.policy->roots,
              (std::vector<fs::path>{fs::canonical(b), fs::canonical(a)}));
  }
  {
    test::SignedInHome home(true, true, {dir.path() / "missing"});
    StartFixture fixture(home);
    auto started = fixture.start();
    ASSERT_TRUE(started && *started);
    ASSERT_TRUE(fixture.link.wait_started(1));
    EXPECT_TRUE(fixture.link.configs()[0].context.policy->roots.empty());
  }
  {
    const fs::path bad = dir.path() / "bad:name";
    fs::create_directories(bad);
    test::SignedInHome home(true, true, {a, bad});
    StartFixture fixture(home);
    auto started = fixture.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().chain(), "a workspace folder cannot be used: `" + fs::canonical(bad).string() +
                                           "` contains a reserved or ambiguous file name");
    EXPECT_FALSE(fixture.controller->link);
    EXPECT_EQ(fixture.link.configs().size(), 0u);
  }
}

// What the link receives: the settings' relay and device, the registry's tools in order, one
// broker for both places, the program's limits and an empty undo store of the program's size.
TEST(StartLink, WhatTheLinkReceives) {
  test::SignedInHome home;
  StartFixture fixture(home);
  auto started = fixture.start();
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(fixture.link.wait_started(1));
  const auto config = fixture.link.configs()[0];
  EXPECT_EQ(config.relay.as_string(), "http://127.0.0.1:9/");
  EXPECT_EQ(config.device_id, "dev-1");
  EXPECT_EQ(config.context.approver, std::static_pointer_cast<tools::Approver>(config.approvals));
  EXPECT_EQ(config.context.policy->profile, policy::PermissionProfile::Developer);
  EXPECT_EQ(config.context.max_output_bytes, 49152u);
  EXPECT_EQ(config.context.max_file_bytes, 16777216u);
  EXPECT_EQ(config.context.max_entries, 1000u);
  ASSERT_TRUE(config.context.checkpoints);
  EXPECT_EQ(config.context.checkpoints->count(), 0u);
  // The watcher runs: the tray hears Connecting, then Online.
  EXPECT_TRUE(fixture.proxy->wait_for(test::status_event(LinkState::online("ada@example.com"))));
}

}  // namespace
}  // namespace quorvel::desktop
