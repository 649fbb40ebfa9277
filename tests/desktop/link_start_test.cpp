// start_link on its own: what it reads, what it refuses (the exact texts) and what it gives the
// link, with the in-memory credential store and a fake link task.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "desktop/controller.hpp"
#include "desktop/controller_fakes.hpp"
#include "desktop/link_start.hpp"
#include "platform/containment.hpp"
#include "support/temp_dir.hpp"
#include "tools/fs/checkpoint.hpp"
#include "tools/process/run.hpp"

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

// The roots as the programs of a started link get them: each run's domain is drawn around the
// folder at the root's path when the run starts, never a folder held from the link's start.
class LinkRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::probe_kernel_layers().landlock_abi == 0) GTEST_SKIP() << "no Landlock";
  }

  // Starts a link of `profile` over `roots`, with a home folder outside every domain's places;
  // the context its tools get.
  tools::ToolContext start(policy::PermissionProfile profile, const std::vector<fs::path>& roots) {
    signed_in_.emplace(true, true, roots);
    auto settings = signed_in_->settings();
    settings.profile = profile;
    EXPECT_TRUE(agent::save_settings(settings));
    signed_in_->home.set_env("HOME", home_.native());
    fixture_.emplace(*signed_in_);
    auto started = fixture_->start();
    EXPECT_TRUE(started && *started) << (started ? "" : started.error().chain());
    EXPECT_TRUE(fixture_->link.wait_started(1));
    return fixture_->link.configs().at(0).context;
  }

  // `command` through shell_run in `cwd`; the result's text, or the error's.
  std::string run(const tools::ToolContext& context, const std::string& command, const fs::path& cwd) {
    auto ran = fixture_->runtime.block_on(
        tools::process::shell_run_call(context, {{"command", command}, {"cwd", cwd.native()}}));
    return ran ? ran->text : "error: " + ran.error().text();
  }

  void TearDown() override {
    fixture_.reset();
    signed_in_.reset();
  }

  test::TempDir dir_{test::outside_domains()};
  fs::path home_ = dir_.dir("home");
  std::optional<test::SignedInHome> signed_in_;
  std::optional<StartFixture> fixture_;
};

TEST_F(LinkRoots, ARootClonedAgainIsTheNextRunsAndALinkAtItsPathGrantsNothing) {
  struct Row {
    policy::PermissionProfile profile;
    std::string line;      // run in the root
    std::string expected;  // in its text, from the root as it is when the line runs
    std::string outside;   // run in the first root: reaches the replaced root's path through a link
  };
  const std::vector<Row> rows = {
      {policy::PermissionProfile::Developer, "make write", "made",
       "make plant"},
      {policy::PermissionProfile::ReadOnly, "cat in.txt", "in the root", "grep -R secret ."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const fs::path work = dir_.dir("work");
    const fs::path other = dir_.dir("work-other");
    test::write_file(home_ / "secret.txt", "secret\n");
    const tools::ToolContext context = start(row.profile, {work, other});
    auto fill = [&] {
      test::write_file(work / "in.txt", "in the root\n");
      test::write_file(work / "Makefile", "write:\n\techo made > made.txt\n\tcat made.txt\n"
                                          "plant:\n\techo planted > other/planted.txt\n");
    };
    fill();
    std::string ran = run(context, row.line, work);
    EXPECT_TRUE(ran.starts_with("Exit code 0") && ran.find(row.expected) != std::string::npos) << ran;

    // While online, the folder is removed and made again at its path (a project cloned again).
    fs::remove_all(work);
    fs::create_directory(work);
    fill();
    ran = run(context, row.line, work);
    EXPECT_TRUE(ran.starts_with("Exit code 0") && ran.find(row.expected) != std::string::npos) << ran;

    // The second root is moved away and a link to the home folder put at its path: a line in the
    // first root reaches nothing of the home folder through it.
    fs::rename(other, dir_ / "moved");
    fs::create_directory_symlink(home_, other);
    fs::create_directory_symlink(other, work / "other");
    ran = run(context, row.outside, work);
    EXPECT_TRUE(!ran.starts_with("Exit code 0") && ran.find("Permission denied") != std::string::npos) << ran;
    EXPECT_EQ(ran.find("secret.txt:secret"), std::string::npos) << ran;
    EXPECT_FALSE(fs::exists(home_ / "planted.txt"));

    TearDown();
    fs::remove_all(work);
    fs::remove(other);
    fs::remove_all(dir_ / "moved");
  }
}

TEST_F(LinkRoots, ARootOnItsOwnDiskUnmountsWhileTheLinkIsIdle) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const fs::path disk = dir_.dir("disk");
  if (::mount("quorvel-test", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  for (auto profile : {policy::PermissionProfile::Developer, policy::PermissionProfile::ReadOnly}) {
    SCOPED_TRACE(static_cast<int>(profile));
    const tools::ToolContext context = start(profile, {disk});
    const std::string ran = run(context, "ls", disk);
    EXPECT_TRUE(ran.starts_with("Exit code 0")) << ran;
    // The run is over; whatever it held goes on the blocking pool right after its end.
    int unmounted = -1;
    for (int tries = 0; tries < 100 && unmounted != 0; ++tries) {
      unmounted = ::umount2(disk.c_str(), 0);
      if (unmounted != 0) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(unmounted, 0) << std::strerror(errno);
    if (unmounted != 0) ::umount2(disk.c_str(), MNT_DETACH);
    TearDown();
    if (profile == policy::PermissionProfile::Developer) {
      ASSERT_EQ(::mount("quorvel-test", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    }
  }
}

}  // namespace
}  // namespace quorvel::desktop
