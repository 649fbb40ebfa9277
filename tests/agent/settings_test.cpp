/*
 * Exercises the agent's settings file end to end. Saving must write a fixed TOML layout that
 * matches golden files byte for byte, and loading must read it back into an equal Settings. A
 * missing file is filled with defaults drawn from the user's folders, and each load or save
 * failure must yield one specific error chain. Every test builds a TempHome, and settings_path
 * resolves into its config folder. Tests that set a file-size limit or need another user id return
 * early through the rerun helpers. The last test checks that update_settings keeps concurrent
 * load-change-save cycles from losing changes.
 */
#include "agent/settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using policy::PermissionProfile;
using test::read_file;
using test::TempHome;
using test::write_file;

// Set by ctest; a direct run of the binary from the build tree works too.
const fs::path kGolden =
    fs::path(std::getenv("QUORVEL_TEST_SOURCE_DIR") ? std::getenv("QUORVEL_TEST_SOURCE_DIR") : "../../../tests/agent") /
    "settings_golden";

// Renders the error in the alternate {:#} form, which the expected strings below treat as the
// whole chain of contexts joined by ": ", such as "cannot read <path>: Is a directory (os error
// 21)".
std::string chain_of(const common::Error& error) { return fmt::format("{:#}", error); }

// Keeps only the permission bits through the 07777 mask, so a regular file with mode 0100600
// compares as 0600; the stat result is not checked, so a missing path yields 0 from the zeroed
// struct.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Collects the bare file names in the folder in directory order; the callers expect exactly one
// name, so the order never matters.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
  return found;
}

TEST(Settings, SavesTheExactLayoutAndReadsItBack) {
  struct Case {
    const char* golden;
    Settings settings;
  };
  // Each case pairs a Settings with the golden file its save must reproduce exactly: an empty
  // roots list, a device table, paths with a single quote and a backslash, and device strings
  // holding a double quote and a tab.
  const Case cases[] = {
      {"no_roots.toml", {"https://relay.example.com/", PermissionProfile::ReadOnly, {}, std::nullopt}},
      {"one_root_with_device.toml",
       {"http://127.0.0.1:8080",
        PermissionProfile::Developer,
        {"/home/me/Documents"},
        DeviceRecord{"dev-1234", "me@example.com"}}},
      {"two_roots_quoted.toml",
       {"https://relay.example.com",
        PermissionProfile::FullAccess,
        {"/srv/o'neil", "/data/back\\slash"},
        std::nullopt}},
      {"escaped.toml",
       {"https://relay.example.com",
        PermissionProfile::Developer,
        {"/x/it's\\odd"},
        DeviceRecord{"d\"1", "tab\there"}}},
  };
  TempHome home;
  const fs::path path = home.config() / "quorvel" / "config.toml";
  // settings_path must point into the TempHome config folder before any save, or the byte
  // comparisons below would read some other file.
  ASSERT_EQ(settings_path().value(), path);
  for (const auto& c : cases) {
    // All cases save to the same file, so each one is compared with its golden file before the
    // next case overwrites it.
    auto saved = save_settings(c.settings);
    ASSERT_TRUE(saved) << c.golden << ": " << chain_of(saved.error());
    EXPECT_EQ(read_file(path), read_file(kGolden / c.golden)) << c.golden;
    auto loaded = load_settings();
    ASSERT_TRUE(loaded) << c.golden << ": " << chain_of(loaded.error());
    // An equal Settings after loading shows that the quoting and escaping in the golden layouts
    // round-trips.
    EXPECT_EQ(*loaded, c.settings) << c.golden;
  }
  // The file is private to the user, its folder too, and no temporary file is left behind.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST(Settings, AByteOrderMarkAndUnknownKeysAreGoneAfterTheNextSave) {
  TempHome home;
  const fs::path path = home.config() / "quorvel" / "config.toml";
  // The input starts with a byte order mark and carries a key Settings does not know; the load
  // must still succeed, and the next save must drop both, as the second golden file shows.
  write_file(path, read_file(kGolden / "bom_unknown_key.input.toml"));
  auto loaded = load_settings();
  ASSERT_TRUE(loaded) << chain_of(loaded.error());
  EXPECT_EQ(loaded->device, (DeviceRecord{"dev-1", "me"}));
  ASSERT_TRUE(save_settings(*loaded));
  EXPECT_EQ(read_file(path), read_file(kGolden / "bom_unknown_key.toml"));
}

TEST(Settings, AMissingFileIsCreatedWithTheDefaults) {
  TempHome home;
  // Only folders that exist become default roots, so both are created before the first load.
  fs::create_directories(home.home() / "Documents");
  fs::create_directories(home.home() / "Desktop");
  const fs::path path = home.config() / "quorvel" / "config.toml";

  auto first = load_settings();
  ASSERT_TRUE(first) << chain_of(first.error());
  const std::string docs = (home.home() / "Documents").string();
  const std::string desk = (home.home() / "Desktop").string();
  // With no file, load_settings returns the default relay, the Developer profile, and the
  // Documents and Desktop folders in that order, with no device.
  EXPECT_EQ(*first, (Settings{QUORVEL_DEFAULT_RELAY, PermissionProfile::Developer, {docs, desk}, std::nullopt}));
  // The first load also writes the defaults to disk; two roots go into a multi-line array with a
  // trailing comma, unlike the single-root inline form checked further down.
  EXPECT_EQ(read_file(path),
            fmt::format("relay = \"{}\"\nprofile = \"developer\"\nroots = [\n    \"{}\",\n    \"{}\",\n]\n",
                        QUORVEL_DEFAULT_RELAY, docs, desk));
  // The second load reads the file just written, and it must give the same Settings as the first.
  auto second = load_settings();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  // Folders the user-dirs file names, a link to a folder, a missing Documents, a disabled entry.
  fs::remove(path);
  // The Desktop entry will name a symlink whose target has a space in its name; the root is kept
  // as the link path, not the resolved target.
  fs::create_directories(home.root() / "elsewhere" / "Desk top");
  fs::create_symlink(home.root() / "elsewhere" / "Desk top", home.home() / "desk-link");
  // Documents is redirected to a Papers folder that does not exist, so only the Desktop link
  // remains as a root.
  write_file(home.config() / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"
             "XDG_DESKTOP_DIR=\"$HOME/desk-link\"\n");
  auto linked = load_settings();
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->roots, std::vector<fs::path>{home.home() / "desk-link"});
  EXPECT_EQ(read_file(path), fmt::format("relay = \"{}\"\nprofile = \"developer\"\nroots = [\"{}\"]\n",
                                         QUORVEL_DEFAULT_RELAY, (home.home() / "desk-link").string()));

  fs::remove(path);
  // A Documents entry of $HOME/ names the home folder itself and is dropped, while an absolute
  // Desktop path without $HOME is taken as written.
  write_file(home.config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\nXDG_DESKTOP_DIR=\"" + desk + "\"\n");
  EXPECT_EQ(load_settings()->roots, std::vector<fs::path>{desk});
}

TEST(Settings, LoadErrorsNameTheFileAndTheCause) {
  TempHome home;
  const fs::path path = home.config() / "quorvel" / "config.toml";
  const std::string p = path.string();
  // base is a complete valid file that later cases extend, so each one isolates an error in the
  // device table.
  const std::string base = "relay = \"r\"\nprofile = \"developer\"\nroots = []\n";
  struct Case {
    std::string content;
    std::string expected;  // the whole chain; a trailing "*" matches any rest
  };
  // The cases cover each missing field, a profile with the wrong case, a wrong type for each key
  // including a float inside roots, and each missing or mistyped device field. A duplicated key
  // and a syntax error have parser wording that is not pinned down. A byte that is not UTF-8 fails
  // while reading rather than while parsing.
  const Case cases[] = {
      {"relay = \"r\"\nroots = []\n", p + " is not valid: missing field `profile`"},
      {"roots = []\n", p + " is not valid: missing field `relay`"},
      {"relay = \"r\"\nprofile = \"developer\"\n", p + " is not valid: missing field `roots`"},
      {"relay = \"r\"\nprofile = \"Developer\"\nroots = []\n",
       p + " is not valid: unknown variant `Developer`, expected one of `read-only`, `developer`, `full-access`"},
      {"relay = 5\nprofile = \"developer\"\nroots = []\n",
       p + " is not valid: invalid type: integer `5`, expected a string for key `relay`"},
      {"relay = \"r\"\nprofile = true\nroots = []\n",
       p + " is not valid: invalid type: boolean `true`, expected a string for key `profile`"},
      {"relay = \"r\"\nprofile = \"developer\"\nroots = \"/x\"\n",
       p + " is not valid: invalid type: string \"/x\", expected a sequence for key `roots`"},
      {"relay = \"r\"\nprofile = \"developer\"\nroots = [\"/x\", 1.5]\n",
       p + " is not valid: invalid type: floating point `1.5`, expected a string for key `roots`"},
      {base + "[device]\nid = \"d\"\n", p + " is not valid: missing field `account`"},
      {base + "[device]\naccount = \"a\"\n", p + " is not valid: missing field `id`"},
      {base + "device = 3\n",
       p + " is not valid: invalid type: integer `3`, expected struct DeviceRecord for key `device`"},
      {base + "[device]\nid = []\naccount = \"a\"\n",
       p + " is not valid: invalid type: sequence, expected a string for key `id`"},
      {base + "relay = \"again\"\n", p + " is not valid: *"},
      {"relay = \n", p + " is not valid: *"},
      {"relay = \"\xFF\"\n", "cannot read " + p + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto loaded = load_settings();
    ASSERT_FALSE(loaded) << c.content;
    const std::string chain = chain_of(loaded.error());
    // A trailing star checks only the fixed prefix and asks for some cause after it; an empty
    // cause after "is not valid: " would still fail.
    if (c.expected.ends_with("*")) {
      const std::string prefix = c.expected.substr(0, c.expected.size() - 1);
      EXPECT_TRUE(chain.starts_with(prefix) && chain.size() > prefix.size()) << chain;
    } else {
      EXPECT_EQ(chain, c.expected) << c.content;
    }
    // A failed load leaves the file as it was.
    EXPECT_EQ(read_file(path), c.content);
  }
  // A file without a device table loads with none.
  write_file(path, base);
  EXPECT_EQ(load_settings()->device, std::nullopt);

  fs::remove(path);
  // A folder in place of the file makes the read itself fail, reported as "cannot read" with the
  // OS error rather than as invalid content.
  fs::create_directories(path);
  EXPECT_EQ(chain_of(load_settings().error()), "cannot read " + p + ": Is a directory (os error 21)");
}

TEST(Settings, SaveErrors) {
  TempHome home;
  const fs::path path = home.config() / "quorvel" / "config.toml";
  Settings settings{"https://relay.example.com", PermissionProfile::Developer, {"/ok"}, std::nullopt};

  // A root whose bytes are not UTF-8 cannot be put into the TOML text, and the error carries no
  // path context; the root is popped again so the later saves start from a valid Settings.
  settings.roots.push_back(fs::path(std::string("/bad\xFF")));
  EXPECT_EQ(chain_of(save_settings(settings).error()), "path contains invalid UTF-8 characters");
  settings.roots.pop_back();

  // A folder at the file's path makes the final write fail; names_in then shows only that folder,
  // so the failed save left no temporary file beside it.
  fs::create_directories(path);
  EXPECT_EQ(chain_of(save_settings(settings).error()),
            "cannot write " + path.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"config.toml"});

  // The configuration folder cannot be made: the I/O error itself, also when a first load
  // saves the defaults (procfs refuses new folders).
  write_file(home.root() / "blocker", "");
  // XDG_CONFIG_HOME below a regular file makes creating the config folder fail with ENOTDIR,
  // passed through without any file context.
  home.set_env("XDG_CONFIG_HOME", (home.root() / "blocker" / "config").string());
  EXPECT_EQ(chain_of(save_settings(settings).error()), "Not a directory (os error 20)");
  home.set_env("XDG_CONFIG_HOME", "/proc/quorvel-test-config");
  EXPECT_EQ(chain_of(load_settings().error()), "No such file or directory (os error 2)");
  home.set_env("XDG_CONFIG_HOME", home.root().string());
  // A regular file named quorvel where the config folder belongs makes folder creation fail with
  // EEXIST.
  write_file(home.root() / "quorvel", "");
  EXPECT_EQ(chain_of(save_settings(settings).error()), "File exists (os error 17)");
}

TEST(Settings, AFailedWriteLeavesTheOldFileWhole) {
  // A file-size limit below the new text stands in for a full disk. It holds the process for
  // good, so the test runs in a process of its own.
  if (test::rerun_alone()) return;
  TempHome home;
  const fs::path path = home.config() / "quorvel" / "config.toml";
  Settings old{"https://relay.example.com", PermissionProfile::ReadOnly, {}, std::nullopt};
  ASSERT_TRUE(save_settings(old));
  const std::string before = read_file(path);

  ::signal(SIGXFSZ, SIG_IGN);
  // The limit is set only after the first save has written the old file, so only the bigger text,
  // longer than 40 bytes, runs into it.
  const struct rlimit limit { 40, 40 };
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Settings bigger{
      "https://relay.example.com", PermissionProfile::Developer, {"/a/long/workspace/folder"}, std::nullopt};
  auto saved = save_settings(bigger);
  // Turning a success into the text "saved" keeps the check to one readable comparison instead of
  // reading the error of a result that has none.
  EXPECT_EQ(saved ? std::string("saved") : fmt::format("{:#}", saved.error()),
            "cannot write " + path.string() + ": File too large (os error 27)");
  // The unchanged old text and the single file name show that the failed save neither truncated
  // config.toml nor left a partial file beside it.
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST(Settings, WithoutAHomeThereIsNoSettingsFile) {
  // A user without a passwd entry, and no HOME.
  if (test::rerun_as_unprivileged(54321)) return;
  // The test needs getpwuid to find nothing for the current uid; otherwise it is skipped rather
  // than failed.
  if (::getpwuid(::getuid()) != nullptr) GTEST_SKIP() << "needs a user without a passwd entry (run the tests as root)";
  TempHome home;
  // With HOME and both XDG variables unset, no folder can be located, so every entry point must
  // report the same error.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) home.set_env(name, std::nullopt);
  // All four results are joined into one string, so a single comparison shows every mismatch;
  // app_dirs gives an empty result rather than an error.
  EXPECT_EQ(fmt::format("{}|{:#}|{:#}|{}", settings_path().error(), load_settings().error(),
                        save_settings(Settings{}).error(), app_dirs().has_value()),
            "cannot locate the user's app data folder|cannot locate the user's app data folder|"
            "cannot locate the user's app data folder|false");
}

}  // namespace
}  // namespace quorvel::agent

namespace quorvel::agent {
namespace {

// Writers on several threads, each changing only its own field through update_settings: every
// change survives (a load-change-save without the lock loses some of them), and a failed load
// saves nothing.
TEST(Settings, UpdatesFromSeveralThreadsNeverUndoEachOther) {
  test::TempHome home;
  // Starting from a saved default file gives both writers the same base with no device.
  ASSERT_TRUE(save_settings(default_settings()));
  constexpr int kRounds = 40;
  std::thread roots_writer([] {
    for (int i = 0; i < kRounds; ++i) {
      // Each new root is named after the current count, so a lost update shows up as fewer than
      // kRounds roots.
      ASSERT_TRUE(update_settings(
          [](Settings& s) { s.roots.push_back(std::filesystem::path("/r") / std::to_string(s.roots.size())); }));
    }
  });
  std::thread device_writer([] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(update_settings([](Settings& s) {
        // The id counts up from the last loaded value, so it reaches kRounds only if every
        // increment saw the one before it.
        const int next = s.device ? std::stoi(s.device->id) + 1 : 1;
        s.device = DeviceRecord{std::to_string(next), "a@example.com"};
      }));
    }
  });
  roots_writer.join();
  device_writer.join();
  auto settings = load_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->roots.size(), static_cast<std::size_t>(kRounds));
  ASSERT_TRUE(settings->device);
  EXPECT_EQ(settings->device->id, std::to_string(kRounds));

  const auto path = home.config() / "quorvel/config.toml";
  // An unparsable file makes the load inside update_settings fail, so the change function must not
  // run and the file must stay exactly as written.
  test::write_file(path, "relay = [\n");
  bool changed = false;
  EXPECT_FALSE(update_settings([&changed](Settings&) { changed = true; }));
  EXPECT_FALSE(changed);
  EXPECT_EQ(test::read_file(path), "relay = [\n");
}

}  // namespace
}  // namespace quorvel::agent
