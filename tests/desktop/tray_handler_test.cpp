// The tray's event handler over fakes (tray, boxes, clipboard, opener, folder picker) and a real
// settings file and autostart file in a temporary home: every menu action, the status rules, the
// saves and their failures.
#include <gtest/gtest.h>

#include "desktop/fake_dialogs.hpp"
#include "desktop/install.hpp"
#include "desktop/sample_settings.hpp"
#include "desktop/tray_fakes.hpp"
#include "desktop/tray_handler.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using Command = ControllerCommand;
using policy::PermissionProfile;

// A started tray over fakes, with its settings saved in a temporary home.
struct Rig {
  // The settings are saved to disk first, so the handler and on_disk start from the same file; a
  // failed save throws and fails the test. on_loop_started creates the icon, so backend.last is
  // set once the constructor returns, and the answer goes to every confirmation box.
  explicit Rig(agent::Settings settings, bool answer = true) : dialogs(answer) {
    if (auto saved = agent::save_settings(settings); !saved) throw std::runtime_error(saved.error().chain());
    handler = std::make_unique<TrayHandler>(std::move(settings), commands,
                                            TrayServices{&backend, &dialogs, &clipboard, &opener, &picker});
    handler->on_loop_started();
  }

  // The icon created last, dereferenced without a check, so valid only while the handler still
  // holds its tray.
  test::FakeTray& tray() { return *backend.last; }
  const TrayMenu& menu() { return tray().menu; }
  // The handler's working copy in memory, which can differ from the file on disk.
  const agent::Settings& settings() { return handler->tray()->settings; }
  /// A user's click: the widget reacts, then the event arrives.
  LoopControl click(const std::string& id) {
    // The fake's check mark flips before the event is delivered, as a real widget would, so the
    // handler reading checked() sees the clicked state.
    tray().click(id);
    return handler->handle_ui_event(UiEvent{UiEvent::Menu{id}});
  }
  LoopControl status(LinkState state) { return handler->handle_ui_event(UiEvent{UiEvent::Status{std::move(state)}}); }
  // Drains the queue without blocking, so each call returns only the commands sent since the last
  // one.
  std::vector<Command> sent() {
    std::vector<Command> commands_sent;
    while (auto command = commands->try_pop()) commands_sent.push_back(*command);
    return commands_sent;
  }
  agent::Settings on_disk() {
    auto loaded = agent::load_settings();
    if (!loaded) throw std::runtime_error(loaded.error().chain());
    return *loaded;
  }
  // Names the first profile item whose mark is set, or "none"; comparing the optional with true
  // treats an item that is not a check item as unset.
  std::string profile_checked() {
    for (const auto& [id, profile] : menu().profile_items) {
      if (tray().checked(id) == true) return std::string(policy::profile_text(profile));
    }
    return "none";
  }

  // The first member, so the temporary home exists before the constructor body saves settings into
  // it and is destroyed last, after the handler.
  test::TempHome home;
  test::FakeTrayBackend backend;
  test::FakeDialogs dialogs;
  test::FakeClipboard clipboard;
  test::FakeOpener opener;
  test::FakeFolderPicker picker;
  CommandQueuePtr commands = make_command_queue();
  std::unique_ptr<TrayHandler> handler;
};

// The rendered icon in colour (true) stands for online and the grey one (false) for every other
// state.
bool shows_colour(const test::FakeTray& tray) { return tray.image == render_tray_icon(true); }
bool shows_grey(const test::FakeTray& tray) { return tray.image == render_tray_icon(false); }

TEST(TrayHandlerStart, FirstStateFollowsTheDeviceRecord) {
  {
    SCOPED_TRACE("with a device");
    Rig rig(settings_with(kDevice));
    EXPECT_EQ(rig.tray().tooltip, "Quorvel: connecting");
    EXPECT_TRUE(shows_grey(rig.tray()));
    EXPECT_EQ(rig.tray().text(rig.menu().status_item), "Connecting\u2026");
    EXPECT_FALSE(rig.tray().enabled(rig.menu().sign_in_item));
    // With a device the first state is connecting, and sign-in is disabled.
    EXPECT_EQ(rig.handler->tray()->state, LinkState::connecting());
  }
  {
    SCOPED_TRACE("without a device");
    Rig rig(settings_with(std::nullopt));
    EXPECT_EQ(rig.tray().tooltip, "Quorvel: not signed in");
    EXPECT_TRUE(shows_grey(rig.tray()));
    EXPECT_EQ(rig.tray().text(rig.menu().status_item), "Not signed in");
    EXPECT_TRUE(rig.tray().enabled(rig.menu().sign_in_item));
    // Without a device nothing is sent to the controller at start.
    EXPECT_TRUE(rig.sent().empty());
    // Only the first start notification creates the tray.
    rig.handler->on_loop_started();
    EXPECT_EQ(rig.backend.created, 1);
  }
}

// The services of a tray that cannot be created.
struct NoTray {
  // The backend fails with "no display", which becomes the tail of the logged error.
  NoTray() { backend.failure = "no display"; }
  TrayServices services() { return {&backend, &dialogs, &clipboard, &opener, &picker}; }

  test::TempHome home;
  test::FakeTrayBackend backend;
  test::FakeDialogs dialogs;
  test::FakeClipboard clipboard;
  test::FakeOpener opener;
  test::FakeFolderPicker picker;
};

TEST(TrayHandlerStart, ATrayThatCannotBeCreatedQuitsAndOnlyExitCountsAfterwards) {
  NoTray no_tray;
  auto& backend = no_tray.backend;
  auto commands = make_command_queue();
  TrayHandler handler(settings_with(kDevice), commands, no_tray.services());
  // The mark limits the comparison to lines logged by on_loop_started.
  const auto mark = test::LogCapture::instance().mark();
  handler.on_loop_started();
  EXPECT_EQ(test::LogCapture::instance().lines_since(mark),
            std::vector<std::string>{"ERROR Quorvel: cannot create the tray icon: no display"});
  // The failed icon sends Quit to the controller instead of ending the loop itself.
  EXPECT_EQ(commands->try_pop(), Command::Quit);
  EXPECT_EQ(handler.tray(), nullptr);
  handler.on_loop_started();
  EXPECT_EQ(backend.created, 1);  // no second attempt
  // After the failure, status, reload and menu events are ignored (Wait) and send nothing; only
  // Exit ends the loop.
  EXPECT_EQ(handler.handle_ui_event(UiEvent{UiEvent::Status{LinkState::online("x")}}), LoopControl::Wait);
  EXPECT_EQ(handler.handle_ui_event(UiEvent{UiEvent::Reload{}}), LoopControl::Wait);
  EXPECT_EQ(handler.handle_ui_event(UiEvent{UiEvent::Menu{"quorvel-item-1"}}), LoopControl::Wait);
  EXPECT_FALSE(commands->try_pop());
  EXPECT_EQ(handler.handle_ui_event(UiEvent{UiEvent::Exit{}}), LoopControl::Exit);
}

// Without a controller (the runtime could not be built) nobody posts Exit: Quit, from the menu or
// after a tray that cannot be created, ends the loop itself.
TEST(TrayHandlerStart, QuitWithoutAControllerEndsTheLoop) {
  {
    SCOPED_TRACE("menu");
    Rig rig(settings_with(kDevice));
    // A closed queue stands for a controller that was never built.
    rig.commands->close();
    // Quit without a controller removes the tray and returns Exit directly.
    EXPECT_EQ(rig.handler->handle_ui_event(UiEvent{UiEvent::Menu{rig.menu().quit_item}}), LoopControl::Exit);
    EXPECT_EQ(rig.handler->tray(), nullptr);
  }
  {
    SCOPED_TRACE("no tray");
    NoTray no_tray;
    auto commands = make_command_queue();
    commands->close();
    TrayHandler handler(settings_with(kDevice), commands, no_tray.services());
    // The failed icon here ends the loop from on_loop_started itself.
    EXPECT_EQ(handler.on_loop_started(), LoopControl::Exit);
  }
}

TEST(TrayHandlerStatus, IconTooltipAndStatusLine) {
  Rig rig(settings_with(kDevice));
  struct Row {
    const char* name;
    LinkState state;
    bool colour;
    std::string tooltip;
  };
  // The rows run in sequence on one rig, each state following the last; only online shows colour,
  // and a second online with another label keeps the same tooltip, the label appearing only in the
  // status line.
  const std::vector<Row> rows = {
      {"online", LinkState::online("ada@example.com"), true, "Quorvel: online"},
      {"offline", LinkState::offline(), false, "Quorvel: offline"},
      {"online again, other label", LinkState::online("team"), true, "Quorvel: online"},
      {"update required", LinkState::update_required(), false, "Quorvel: update required"},
      {"connecting", LinkState::connecting(), false, "Quorvel: connecting"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int menus = rig.tray().menus_set;
    EXPECT_EQ(rig.status(row.state), LoopControl::Wait);
    EXPECT_EQ(shows_colour(rig.tray()), row.colour);
    EXPECT_EQ(shows_grey(rig.tray()), !row.colour);
    EXPECT_EQ(rig.tray().tooltip, row.tooltip);
    EXPECT_EQ(rig.tray().text(rig.menu().status_item), status_text(row.state));
    // Status changes update the line's text in place and never set a new menu.
    EXPECT_EQ(rig.tray().menus_set, menus);  // the line's text changes, the menu stays
  }
}

TEST(TrayHandlerStatus, EnteringOrLeavingWaitingForSignInRebuildsTheMenu) {
  Rig rig(settings_with(std::nullopt));
  struct Step {
    const char* name;
    LinkState state;
    bool rebuilt;
    bool sign_in_enabled;
  };
  // The steps run in order: the menu is rebuilt only on entering or leaving waiting for sign-in,
  // sign-in is disabled while waiting, and a new code only changes the status line.
  const std::vector<Step> steps = {
      {"waiting after not signed in", LinkState::waiting_for_sign_in("AAAA-1111"), true, false},
      {"a second code only changes the line", LinkState::waiting_for_sign_in("BBBB-2222"), false, false},
      {"leaving it", LinkState::not_signed_in(), true, true},
      {"another state without waiting", LinkState::offline(), false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const int menus = rig.tray().menus_set;
    rig.status(step.state);
    EXPECT_EQ(rig.tray().menus_set, menus + (step.rebuilt ? 1 : 0));
    EXPECT_EQ(rig.tray().enabled(rig.menu().sign_in_item), step.sign_in_enabled);
    EXPECT_EQ(rig.tray().text(rig.menu().status_item), status_text(step.state));
  }
}

TEST(TrayHandlerMenu, SimpleActions) {
  struct Row {
    const char* name;
    std::string relay;
    std::function<std::string(const TrayMenu&)> item;
    std::vector<Command> sent;
    std::vector<std::string> opened;
    std::vector<std::string> copied;
  };
  // The dashboard address is the relay with every trailing slash removed plus "/app", and the
  // connector URL the same plus "/mcp"; a path in the relay is kept. An unknown id is ignored.
  const std::vector<Row> rows = {
      {"quit", "https://r.example", [](const TrayMenu& m) { return m.quit_item; }, {Command::Quit}, {}, {}},
      {"sign in", "https://r.example", [](const TrayMenu& m) { return m.sign_in_item; }, {Command::SignIn}, {}, {}},
      {"dashboard",
       "https://r.example",
       [](const TrayMenu& m) { return m.dashboard_item; },
       {},
       {"https://r.example/app"},
       {}},
      {"dashboard, relay with a trailing slash",
       "https://r.example/",
       [](const TrayMenu& m) { return m.dashboard_item; },
       {},
       {"https://r.example/app"},
       {}},
      {"dashboard, relay with two trailing slashes",
       "https://r.example//",
       [](const TrayMenu& m) { return m.dashboard_item; },
       {},
       {"https://r.example/app"},
       {}},
      {"connector URL",
       "https://r.example",
       [](const TrayMenu& m) { return m.connector_url_item; },
       {},
       {},
       {"https://r.example/mcp"}},
      {"connector URL, trailing slashes trimmed",
       "https://r.example/base//",
       [](const TrayMenu& m) { return m.connector_url_item; },
       {},
       {},
       {"https://r.example/base/mcp"}},
      {"a folder opens in the file manager",
       "https://r.example",
       [](const TrayMenu& m) { return m.folder_items[1].first; },
       {},
       {"folder /srv/b"},
       {}},
      {"a separator or unknown id does nothing",
       "https://r.example",
       [](const TrayMenu&) { return "no-such-item"; },
       {},
       {},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Two roots, so folder_items[1] opens the second one.
    auto settings = settings_with(std::nullopt, {"/srv/a", "/srv/b"});
    settings.relay = row.relay;
    // The relay is set before Rig saves, so the file and the handler agree.
    Rig rig(settings);
    const int menus = rig.tray().menus_set;
    EXPECT_EQ(rig.click(row.item(rig.menu())), LoopControl::Wait);
    EXPECT_EQ(rig.sent(), row.sent);
    EXPECT_EQ(rig.opener.opened, row.opened);
    EXPECT_EQ(rig.clipboard.texts, row.copied);
    EXPECT_TRUE(rig.dialogs.shown.empty());
    // None of these actions rebuilds the menu or writes settings, so the file still equals what
    // Rig saved.
    EXPECT_EQ(rig.tray().menus_set, menus);
    EXPECT_EQ(rig.on_disk(), settings);
  }
}

TEST(TrayHandlerMenu, CopiedConnectorUrlShowsInTheStatusLineUntilTheNextStatus) {
  Rig rig(settings_with(kDevice));
  // Copying shows a confirmation in the status line until the next status event replaces it.
  rig.click(rig.menu().connector_url_item);
  EXPECT_EQ(rig.tray().text(rig.menu().status_item), "Connector URL copied");
  rig.status(LinkState::online("ada"));
  EXPECT_EQ(rig.tray().text(rig.menu().status_item), "Online \u00b7 ada");

  // A clipboard that fails changes nothing; an opener that fails shows nothing.
  rig.clipboard.fail = true;
  rig.click(rig.menu().connector_url_item);
  EXPECT_EQ(rig.tray().text(rig.menu().status_item), "Online \u00b7 ada");
  rig.opener.fail = true;
  rig.click(rig.menu().dashboard_item);
  // A failed open shows no box to the user.
  EXPECT_TRUE(rig.dialogs.shown.empty());
}

TEST(TrayHandlerMenu, SignOutAsksFirst) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "yes" : "no");
    Rig rig(settings_with(kDevice), answer);
    rig.click(rig.menu().sign_out_item);
    EXPECT_EQ(rig.dialogs.shown,
              std::vector<std::string>{"confirm: Sign out of this computer? | AI apps will no longer reach this "
                                       "computer until you sign in again."});
    // The same question is asked either way; only a yes sends SignOut.
    EXPECT_EQ(rig.sent(), answer ? std::vector<Command>{Command::SignOut} : std::vector<Command>{});
  }
}

TEST(TrayHandlerMenu, ProfileChanges) {
  struct Row {
    const char* name;
    PermissionProfile start;
    int item;  // 0 read-only, 1 developer, 2 full access
    bool answer;
    std::vector<std::string> asked;
    std::string saved;
    bool sent;
  };
  const std::string full_access_question =
      "confirm: Switch to Full access? | AI apps will be able to delete files, run any command and change your "
      "system without asking you first.";
  // Only switching to full access asks; a no leaves developer saved and sends nothing. Clicking
  // the profile already in force still saves and sends, and leaving full access asks nothing even
  // with a no ready.
  const std::vector<Row> rows = {
      {"read-only", PermissionProfile::Developer, 0, true, {}, "read-only", true},
      {"the profile already checked saves again", PermissionProfile::Developer, 1, true, {}, "developer", true},
      {"full access, yes", PermissionProfile::Developer, 2, true, {full_access_question}, "full-access", true},
      {"full access, no", PermissionProfile::Developer, 2, false, {full_access_question}, "developer", false},
      {"back from full access needs no question", PermissionProfile::FullAccess, 1, false, {}, "developer", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto settings = settings_with(kDevice);
    settings.profile = row.start;
    Rig rig(settings, row.answer);
    const int menus = rig.tray().menus_set;
    // The click flips the fake's mark before the handler decides.
    rig.click(rig.menu().profile_items[static_cast<std::size_t>(row.item)].first);
    EXPECT_EQ(rig.dialogs.shown, row.asked);
    EXPECT_EQ(policy::profile_text(rig.on_disk().profile), row.saved);
    EXPECT_EQ(policy::profile_text(rig.settings().profile), row.saved);
    EXPECT_EQ(rig.sent(), row.sent ? std::vector<Command>{Command::SettingsChanged} : std::vector<Command>{});
    // Saved or refused, a new menu shows exactly the profile in force.
    EXPECT_EQ(rig.tray().menus_set, menus + 1);
    EXPECT_EQ(rig.profile_checked(), row.saved);
  }
}

TEST(TrayHandlerMenu, AddingAFolder) {
  test::TempDir dirs;
  // Real folders and a real file, since adding checks that the picked path is an existing folder.
  const fs::path a = dirs.dir("a");
  const fs::path b = dirs.dir("b");
  const fs::path file = dirs.file("plain.txt", "x");
  struct Row {
    const char* name;
    std::optional<fs::path> answer;
    std::vector<fs::path> roots;
    std::vector<std::string> shown;
  };
  // A picked path equal to a listed root apart from a trailing or doubled separator counts as
  // already listed; a file, a remote address or a missing path gets a notice. Only the first row
  // adds a root.
  const std::vector<Row> rows = {
      {"a new folder is appended", b, {a, b}, {}},
      {"cancelled", std::nullopt, {a}, {}},
      {"already listed", a, {a}, {}},
      {"already listed, with a trailing separator", fs::path(a.native() + "/"), {a}, {}},
      {"already listed, with a doubled separator", fs::path(dirs.path().native() + "//a"), {a}, {}},
      {"a file is no folder",
       file,
       {a},
       {"notice: Quorvel could not add " + file.native() + ": it is not a folder on this computer."}},
      {"a remote address is no folder",
       fs::path("sftp://host/srv"),
       {a},
       {"notice: Quorvel could not add sftp://host/srv: it is not a folder on this computer."}},
      {"a folder that is gone",
       dirs / "gone",
       {a},
       {"notice: Quorvel could not add " + (dirs / "gone").native() + ": it is not a folder on this computer."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(settings_with(kDevice, {a}));
    rig.picker.answer = row.answer;
    const int menus = rig.tray().menus_set;
    rig.click(rig.menu().add_folder_item);
    EXPECT_EQ(rig.picker.titles, std::vector<std::string>{"Choose a folder the AI may work in"});
    EXPECT_EQ(rig.dialogs.shown, row.shown);
    EXPECT_EQ(rig.on_disk().roots, row.roots);
    // Only the appended row ends with two roots, so only it sends SettingsChanged and rebuilds the
    // menu.
    const bool changed = row.roots.size() == 2;
    EXPECT_EQ(rig.sent(), changed ? std::vector<Command>{Command::SettingsChanged} : std::vector<Command>{});
    EXPECT_EQ(rig.tray().menus_set, menus + (changed ? 1 : 0));
    EXPECT_EQ(rig.menu().folder_items.size(), row.roots.size());
  }
}

TEST(TrayHandlerMenu, RemovingAFolderRemovesEveryEqualEntry) {
  // Removing the first entry also drops the copy with a trailing separator but keeps "/srv/A":
  // equality ignores the separator but not letter case.
  Rig rig(settings_with(kDevice, {"/srv/a", "/srv/b", "/srv/a/", "/srv/A"}));
  rig.click(rig.menu().remove_items[0].first);
  EXPECT_EQ(rig.on_disk().roots, (std::vector<fs::path>{"/srv/b", "/srv/A"}));
  EXPECT_EQ(rig.sent(), std::vector<Command>{Command::SettingsChanged});
  EXPECT_EQ(rig.menu().remove_items.size(), 2u);
}

TEST(TrayHandlerMenu, AFailedSaveShowsANoticeAndChangesNothingElse) {
  Rig rig(settings_with(kDevice, {"/srv/a"}));
  const auto path = agent::settings_path();
  ASSERT_TRUE(path);
  // A folder where the file should be: neither a read nor a replacing rename can succeed.
  fs::remove(*path);
  fs::create_directories(*path / "in-the-way");
  const int menus = rig.tray().menus_set;
  rig.click(rig.menu().profile_items[0].first);
  ASSERT_EQ(rig.dialogs.shown.size(), 1u);
  EXPECT_TRUE(rig.dialogs.shown[0].starts_with("notice: Quorvel could not save its settings: "))
      << rig.dialogs.shown[0];
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.tray().menus_set, menus);  // no rebuild: the marks stay as the click left them
  EXPECT_EQ(rig.tray().checked(rig.menu().profile_items[0].first), true);
  // Both marks stay set: the clicked read-only one and the developer one the menu started with.
  EXPECT_EQ(rig.tray().checked(rig.menu().profile_items[1].first), true);
  // The change is kept in memory although the save failed.
  EXPECT_EQ(rig.settings().profile, PermissionProfile::ReadOnly);  // kept in memory

  // The next save that succeeds writes the kept change too.
  fs::remove_all(*path);
  // The next save, removing the only root, writes the read-only profile kept from before as well.
  rig.click(rig.menu().remove_items[0].first);
  const auto saved = rig.on_disk();
  EXPECT_EQ(saved.profile, PermissionProfile::ReadOnly);
  EXPECT_TRUE(saved.roots.empty());
  EXPECT_EQ(rig.sent(), std::vector<Command>{Command::SettingsChanged});
}

// config.toml removed while the tray runs: the next change saves the tray's whole working copy,
// the device record and the relay included, not the defaults.
TEST(TrayHandlerMenu, AChangeWithTheFileMissingSavesTheWholeWorkingCopy) {
  agent::Settings settings = settings_with(kDevice, {"/srv/a", "/srv/b"});
  // A trailing slash on the relay shows the working copy is written exactly as it is.
  settings.relay = "https://relay.example/";
  Rig rig(settings);
  // With the file gone the save writes the whole working copy, not default settings.
  fs::remove(*agent::settings_path());
  rig.click(rig.menu().profile_items[0].first);
  agent::Settings expected = settings;
  expected.profile = PermissionProfile::ReadOnly;
  EXPECT_EQ(rig.on_disk(), expected);
  EXPECT_EQ(rig.settings(), expected);
  EXPECT_EQ(rig.sent(), std::vector<Command>{Command::SettingsChanged});
}

TEST(TrayHandlerMenu, ChangesAreMadeToTheFileAsItIsNow) {
  // The menu was built from the old file; meanwhile the sign-in wrote a device and the user
  // edited the relay by hand. A profile click keeps both.
  Rig rig(settings_with(std::nullopt, {"/srv/a"}));
  // The file is changed behind the handler's back, as sign-in or a hand edit would change it.
  auto changed = rig.on_disk();
  changed.device = kDevice;
  changed.relay = "https://other.example";
  ASSERT_TRUE(agent::save_settings(changed));
  rig.click(rig.menu().profile_items[0].first);
  const auto saved = rig.on_disk();
  EXPECT_EQ(saved.device, kDevice);
  EXPECT_EQ(saved.relay, "https://other.example");
  EXPECT_EQ(saved.profile, PermissionProfile::ReadOnly);
  EXPECT_EQ(saved.roots, std::vector<fs::path>{"/srv/a"});
  EXPECT_EQ(rig.settings(), saved);  // the working copy follows the file
  // Sign-out is enabled because the new menu is built from the device now in the file.
  EXPECT_TRUE(rig.tray().enabled(rig.menu().sign_out_item));
  EXPECT_EQ(rig.sent(), std::vector<Command>{Command::SettingsChanged});

  // A file broken by hand is not overwritten: the user learns why nothing was saved, and the
  // change waits in memory for the next save.
  test::write_file(*agent::settings_path(), "this is not = = toml");
  rig.click(rig.menu().profile_items[1].first);
  ASSERT_EQ(rig.dialogs.shown.size(), 1u);
  EXPECT_TRUE(rig.dialogs.shown[0].starts_with("notice: Quorvel could not save its settings: "))
      << rig.dialogs.shown[0];
  EXPECT_EQ(test::read_file(*agent::settings_path()), "this is not = = toml");
  // The click's developer profile is kept in memory although the broken file blocked the save.
  EXPECT_EQ(rig.settings().profile, PermissionProfile::Developer);
}

TEST(TrayHandlerMenu, StartAtLoginFollowsTheClickedCheckMark) {
  Rig rig(settings_with(kDevice));
  const auto entry = autostart_entry_path();
  ASSERT_TRUE(entry);
  // A fresh home has no autostart entry, so the item starts unchecked.
  EXPECT_EQ(rig.tray().checked(rig.menu().start_with_windows_item), false);
  rig.click(rig.menu().start_with_windows_item);
  EXPECT_TRUE(start_with_windows_enabled());
  // The first click wrote the entry and this second one removes it again.
  rig.click(rig.menu().start_with_windows_item);
  EXPECT_FALSE(fs::exists(*entry));
  EXPECT_TRUE(rig.dialogs.shown.empty());
  EXPECT_TRUE(rig.sent().empty());

  // The autostart folder cannot be made: a notice, and the check mark stays as clicked.
  fs::remove_all(entry->parent_path());
  // A file in place of the autostart folder makes writing the entry fail.
  test::write_file(entry->parent_path(), "in the way");
  rig.click(rig.menu().start_with_windows_item);
  ASSERT_EQ(rig.dialogs.shown.size(), 1u);
  EXPECT_TRUE(rig.dialogs.shown[0].starts_with("notice: Quorvel could not change the startup setting: "))
      << rig.dialogs.shown[0];
  // The mark stays as the click left it, checked, although no entry was written.
  EXPECT_EQ(rig.tray().checked(rig.menu().start_with_windows_item), true);
}

TEST(TrayHandlerEvents, ReloadReadsTheFileAgain) {
  Rig rig(settings_with(std::nullopt));
  auto changed = rig.on_disk();
  changed.device = kDevice;
  ASSERT_TRUE(agent::save_settings(changed));
  const int menus = rig.tray().menus_set;
  // Reload reads the file again and rebuilds the menu once.
  rig.handler->handle_ui_event(UiEvent{UiEvent::Reload{}});
  EXPECT_EQ(rig.settings().device, kDevice);
  EXPECT_EQ(rig.tray().menus_set, menus + 1);
  EXPECT_TRUE(rig.tray().enabled(rig.menu().sign_out_item));
  EXPECT_FALSE(rig.tray().enabled(rig.menu().sign_in_item));

  // A file that cannot be read: the whole chain is logged, settings and menu stay.
  test::write_file(*agent::settings_path(), "relay = 1\n");
  const auto mark = test::LogCapture::instance().mark();
  rig.handler->handle_ui_event(UiEvent{UiEvent::Reload{}});
  const auto logged = test::LogCapture::instance().lines_since(mark);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("ERROR Quorvel::tray: ")) << logged[0];
  // Different first and last positions of ": " show at least two links of the error chain in the
  // line.
  EXPECT_NE(logged[0].find(": "), logged[0].rfind(": ")) << "the whole chain: " << logged[0];
  EXPECT_EQ(rig.settings().device, kDevice);
  // A failed reload keeps the settings and does not rebuild the menu.
  EXPECT_EQ(rig.tray().menus_set, menus + 1);
}

TEST(TrayHandlerEvents, AMenuThatCannotBeRebuiltStaysAsItWas) {
  Rig rig(settings_with(std::nullopt));
  const auto old_status = rig.menu().status_item;
  // The next set_menu fails, leaving the tray's old menu in place.
  rig.tray().fail_menu = true;
  const auto mark = test::LogCapture::instance().mark();
  // Entering the waiting state would rebuild the menu; the failure is logged once.
  rig.status(LinkState::waiting_for_sign_in("C0DE"));
  EXPECT_EQ(test::LogCapture::instance().lines_since(mark),
            std::vector<std::string>{"ERROR Quorvel::tray: cannot rebuild the tray menu: the menu toolkit failed"});
  // The handler keeps the old menu's ids, while the tooltip still follows the new state.
  EXPECT_EQ(rig.handler->tray()->menu.status_item, old_status);
  EXPECT_EQ(rig.tray().tooltip, "Quorvel: waiting for sign-in");
}

TEST(TrayHandlerEvents, AClickFromAReplacedMenuDoesNothing) {
  Rig rig(settings_with(kDevice, {"/srv/a"}));
  // The id is taken before the profile click replaces the menu.
  const auto old_remove = rig.menu().remove_items[0].first;
  rig.click(rig.menu().profile_items[0].first);  // saved: a new menu
  ASSERT_EQ(rig.sent(), std::vector<Command>{Command::SettingsChanged});
  // The old id matches nothing in the new menu, so the folder stays and nothing is sent.
  rig.click(old_remove);
  EXPECT_EQ(rig.on_disk().roots, std::vector<fs::path>{"/srv/a"});
  EXPECT_TRUE(rig.sent().empty());
}

TEST(TrayHandlerEvents, ExitRemovesTheIconAndEndsTheLoop) {
  Rig rig(settings_with(kDevice));
  EXPECT_FALSE(rig.backend.removed);
  // Exit destroys the icon, which the backend's removed flag records, and later events only return
  // Wait.
  EXPECT_EQ(rig.handler->handle_ui_event(UiEvent{UiEvent::Exit{}}), LoopControl::Exit);
  EXPECT_TRUE(rig.backend.removed);
  EXPECT_EQ(rig.handler->tray(), nullptr);
  EXPECT_EQ(rig.handler->handle_ui_event(UiEvent{UiEvent::Status{LinkState::online("x")}}), LoopControl::Wait);

  // Exit before the tray ever existed ends the loop too.
  test::FakeTrayBackend backend;
  // on_loop_started is never called, so no icon exists; Exit still ends the loop and nothing is
  // created.
  TrayHandler never_started(settings_with(std::nullopt), make_command_queue(),
                            {&backend, &rig.dialogs, &rig.clipboard, &rig.opener, &rig.picker});
  EXPECT_EQ(never_started.handle_ui_event(UiEvent{UiEvent::Exit{}}), LoopControl::Exit);
  EXPECT_EQ(backend.created, 0);
}

}  // namespace
}  // namespace quorvel::desktop
