// Self-install on a temporary home: the files written, the decision to go on, the failures, and
// the Exec lines read back by GIO and checked by desktop-file-validate.
#include <gio/gdesktopappinfo.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "desktop/desktop_entry.hpp"
#include "desktop/install.hpp"
#include "desktop/instance_lock.hpp"
#include "desktop/tray_image.hpp"
#include "desktop/fake_dialogs.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

// Declared here so run can hand spawned programs this process's environment, including a HOME that
// a test has changed with set_env.
extern char** environ;

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

// A stand-in program: a script that appends its path and arguments, one per line, to a file.
fs::path write_program(const test::TempDir& dir, const fs::path& output) {
  // The script prints "$0" and then each argument on a line of its own, appending, so several
  // launches pile up in one file. The output path sits inside single quotes in the script, so it
  // must contain none.
  auto program =
      dir.file("downloads/quorvel", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> '" + output.string() + "'\n");
  // Without the execute bits the copied script could not run when GIO starts the installed copy.
  fs::permissions(program, fs::perms(0755));
  return program;
}

// One call the fake launcher received, with the arguments copied out of the span.
struct Launch {
  fs::path program;
  std::vector<std::string> arguments;
};

// An install with a recording launcher; the lock is taken in the temporary data folder.
struct Installer {
  test::FakeDialogs dialogs;
  std::vector<Launch> launches;
  // When set, every launch fails with this error and nothing is recorded, so launches stays empty.
  std::optional<common::IoError> launch_failure;
  // The returned environment points at this object's dialogs and captures this in its launcher, so
  // the Installer must outlive any install_self call that is given it.
  InstallEnv env(const fs::path& program) {
    InstallEnv env;
    env.program = program;
    env.dialogs = &dialogs;
    env.launch = [this](const fs::path& path,
                        std::span<const std::string> arguments) -> Expected<pid_t, common::IoError> {
      if (launch_failure) return unexpected(*launch_failure);
      launches.push_back({path, {arguments.begin(), arguments.end()}});
      // A made-up pid. Nothing is started, so a successful install never really runs the copy in
      // these tests.
      return 1;
    };
    return env;
  }
};

// Keeps the permission bits and the setuid, setgid and sticky bits and drops the file-type bits,
// so a regular file with st_mode 0100755 gives 0755.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(Install, FirstStartCopiesWritesEntriesStartsTheCopyAndReleasesTheLock) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path program = write_program(dir, dir / "ran");
  Installer installer;
  // Taken before installing, as a running instance holds it, so the test can see install_self give
  // it up.
  auto lock = acquire_instance_lock();
  ASSERT_TRUE(lock);

  // A value rather than nullopt tells the caller not to go on running in this process; 0 marks
  // that the copy was installed and started.
  EXPECT_EQ(install_self(false, *lock, installer.env(program)), 0);

  const fs::path folder = home.home() / ".local/lib/quorvel";
  const fs::path installed = folder / "quorvel";
  EXPECT_EQ(test::read_file(installed), test::read_file(program));
  EXPECT_EQ(mode_of(installed), 0755u);
  // The icon the tray draws, beside the program, named by both entries.
  EXPECT_EQ(test::read_file(folder / "quorvel.svg"), kTrayIconSvg);
  EXPECT_EQ(mode_of(folder / "quorvel.svg"), 0644u);
  EXPECT_EQ(test::read_file(home.data() / "applications/quorvel.desktop"),
            menu_entry_text(folder, fs::file_size(installed)));
  EXPECT_EQ(test::read_file(home.config() / "autostart/quorvel.desktop"), autostart_entry_text(folder));
  EXPECT_TRUE(start_with_windows_enabled());
  // Exactly one launch: of the copy in the install folder, not of the program that ran the
  // install, and with --first-run.
  ASSERT_EQ(installer.launches.size(), 1u);
  EXPECT_EQ(installer.launches[0].program, installed);
  EXPECT_EQ(installer.launches[0].arguments, std::vector<std::string>{"--first-run"});
  EXPECT_TRUE(installer.dialogs.shown.empty());
  // The lock must be released before returning, or the copy just started could not take it.
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(acquire_instance_lock()) << "the installed copy must be able to take the lock";
  // No stray temporary file is left in the install folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST(Install, MenuEntryHoldsTheInstallFacts) {
  // 5 * 1024 * 1024 + 1023 bytes is 5243903. Divided by 1024 that is 5120.999, and the entry shows
  // 5120, so the size is rounded down to whole KiB.
  const std::string text = menu_entry_text("/home/u/.local/lib/quorvel", 5 * 1024 * 1024 + 1023);
  EXPECT_EQ(text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvel\n"
            "Comment=Lets your AI assistant use tools on this computer\n"
            "Icon=/home/u/.local/lib/quorvel/quorvel.svg\n"
            "Exec=\"/home/u/.local/lib/quorvel/quorvel\"\n"
            "Terminal=false\n"
            "Categories=Utility;\n"
            "Actions=Uninstall;\n"
            "X-Quorvel-DisplayVersion=0.1.0\n"
            "X-Quorvel-Publisher=Quorvel\n"
            "X-Quorvel-DisplayIcon=/home/u/.local/lib/quorvel/quorvel\n"
            "X-Quorvel-InstallLocation=/home/u/.local/lib/quorvel\n"
            "X-Quorvel-URLInfoAbout=" QUORVEL_DEFAULT_RELAY
            "\n"
            "X-Quorvel-NoModify=1\n"
            "X-Quorvel-NoRepair=1\n"
            "X-Quorvel-EstimatedSize=5120\n"
            "\n"
            "[Desktop Action Uninstall]\n"
            "Name=Uninstall Quorvel\n"
            "Exec=\"/home/u/.local/lib/quorvel/quorvel\" --uninstall\n");
  // 2^45 bytes is 2^35 KiB, more than 32 bits hold, so the value is clamped to 4294967295, which
  // is 2^32 - 1.
  EXPECT_NE(menu_entry_text("/x", std::uintmax_t{1} << 45).find("X-Quorvel-EstimatedSize=4294967295\n"),
            std::string::npos);
}

TEST(Install, InstalledCopyPortableStartAndLinksGoOnHere) {
  test::TempHome home;
  test::TempDir dir;
  const fs::path program = write_program(dir, dir / "ran");
  Installer first;
  auto lock = acquire_instance_lock();
  ASSERT_TRUE(lock);
  ASSERT_EQ(install_self(false, *lock, first.env(program)), 0);
  const fs::path installed = home.home() / ".local/lib/quorvel/quorvel";
  fs::create_directories(home.home() / ".local/bin");
  fs::create_symlink(installed, home.home() / ".local/bin/quorvel");

  struct Row {
    const char* name;
    fs::path program;
    bool portable;
  };
  // Each row starts either the already installed program or a portable one. In every case
  // install_self returns nullopt, meaning this process goes on, keeps the lock, launches nothing
  // and shows nothing.
  const std::vector<Row> rows = {
      {"the installed copy", installed, false},
      {"through a link to it", home.home() / ".local/bin/quorvel", false},
      {"through a path with dot-dot", home.home() / ".local/lib/quorvel/../quorvel/quorvel", false},
      {"portable from elsewhere", program, true},
  };
  for (const auto& row : rows) {
    Installer installer;
    auto held = acquire_instance_lock();
    ASSERT_TRUE(held) << row.name;
    EXPECT_EQ(install_self(row.portable, *held, installer.env(row.program)), std::nullopt) << row.name;
    EXPECT_TRUE(held->held()) << row.name;
    EXPECT_TRUE(installer.launches.empty()) << row.name;
    EXPECT_TRUE(installer.dialogs.shown.empty()) << row.name;
  }
}

TEST(Install, PortableStartWritesNothing) {
  test::TempHome home;
  test::TempDir dir;
  Installer installer;
  auto lock = acquire_instance_lock();
  ASSERT_TRUE(lock);
  // A portable start returns nullopt without touching the home: none of the three install folders
  // is even created.
  EXPECT_EQ(install_self(true, *lock, installer.env(write_program(dir, dir / "ran"))), std::nullopt);
  EXPECT_FALSE(fs::exists(home.home() / ".local/lib"));
  EXPECT_FALSE(fs::exists(home.data() / "applications"));
  EXPECT_FALSE(fs::exists(home.config() / "autostart"));
}

TEST(Install, FailuresShowTheInstallErrorAndReleaseTheLock) {
  struct Row {
    const char* name;
    std::function<void(const test::TempHome&)> break_it;
    std::optional<common::IoError> launch_failure;
    std::string error_prefix;
  };
  // Each row breaks one step of the install. install_self then shows one error dialog, returns 1
  // and releases the lock, and no launch is recorded.
  const std::vector<Row> rows = {
      {"install folder blocked by a file",
       [](const test::TempHome& home) { test::write_file(home.home() / ".local/lib", "in the way"); }, std::nullopt,
       "error: Quorvel could not be installed: Not a directory (os error 20)"},
      {"program name taken by a folder that is not empty",
       [](const test::TempHome& home) { test::write_file(home.home() / ".local/lib/quorvel/quorvel/x", ""); },
       std::nullopt, "error: Quorvel could not be installed: cannot copy Quorvel to "},
      {"autostart folder blocked by a file",
       [](const test::TempHome& home) { test::write_file(home.config() / "autostart", "in the way"); }, std::nullopt,
       "error: Quorvel could not be installed: File exists (os error 17)"},
      {"installed copy cannot start", [](const test::TempHome&) {}, common::IoError::from_errno(ENOEXEC),
       "error: Quorvel was installed but could not start: Exec format error (os error 8)"},
  };
  for (const auto& row : rows) {
    test::TempHome home;
    test::TempDir dir;
    // Applied before the lock is taken and the install runs, so the obstacle is already in place
    // when the install reaches those folders.
    row.break_it(home);
    Installer installer;
    installer.launch_failure = row.launch_failure;
    auto lock = acquire_instance_lock();
    ASSERT_TRUE(lock) << row.name;
    EXPECT_EQ(install_self(false, *lock, installer.env(write_program(dir, dir / "ran"))), 1) << row.name;
    ASSERT_EQ(installer.dialogs.shown.size(), 1u) << row.name;
    // Only a prefix is compared, because the copy failure goes on with a path that depends on the
    // temporary home.
    EXPECT_TRUE(installer.dialogs.shown[0].starts_with(row.error_prefix))
        << row.name << ": " << installer.dialogs.shown[0];
    EXPECT_FALSE(lock->held()) << row.name;
    EXPECT_TRUE(installer.launches.empty()) << row.name;
  }
}

TEST(Install, StartWithWindowsOnOffAndHidden) {
  test::TempHome home;
  const fs::path file = home.config() / "autostart/quorvel.desktop";
  // Nothing counts as enabled while the autostart file is absent.
  EXPECT_FALSE(start_with_windows_enabled());
  EXPECT_TRUE(set_start_with_windows(false)) << "a missing file is success";
  ASSERT_TRUE(set_start_with_windows(true));
  const fs::path folder = home.home() / ".local/lib/quorvel";
  EXPECT_EQ(test::read_file(file),
            "[Desktop Entry]\nType=Application\nName=Quorvel\nIcon=" + (folder / "quorvel.svg").string() + "\nExec=\"" +
                (folder / "quorvel").string() + "\" --background\nTerminal=false\n");
  EXPECT_TRUE(start_with_windows_enabled());
  // A Hidden=true key turns the entry off even though the file is still there.
  test::write_file(file, test::read_file(file) + "Hidden=true\n");
  EXPECT_FALSE(start_with_windows_enabled());
  // A file that does not parse as a desktop entry also reads as off.
  test::write_file(file, "not a desktop entry");
  EXPECT_FALSE(start_with_windows_enabled());
  // Turning it off deletes the file.
  ASSERT_TRUE(set_start_with_windows(false));
  EXPECT_FALSE(fs::exists(file));
}

TEST(DesktopEntry, ExecArgumentsAreQuotedAndEscaped) {
  struct Row {
    const char* name;
    std::string argument;
    std::string quoted;
  };
  // Inside the double quotes, the field-code % is doubled and $, backquote, double quote and
  // backslash each take a backslash. A single quote and a semicolon need nothing, since the double
  // quotes already hold them.
  const std::vector<Row> rows = {
      {"plain", "/a/b", "\"/a/b\""},
      {"space", "/a b", "\"/a b\""},
      {"field code", "/a%f", "\"/a%%f\""},
      {"shell characters", "/$x`y`\"z\"\\", "\"/\\$x\\`y\\`\\\"z\\\"\\\\\""},
      {"single quote and semicolon", "/it's;rm", "\"/it's;rm\""},
  };
  for (const auto& row : rows) EXPECT_EQ(quote_exec_argument(row.argument), row.quoted) << row.name;
  // The string escaping comes on top: the quoting's backslashes double, a line break is \n.
  const std::array<std::string, 2> arguments = {"/a\\b\nc", "--x"};
  // Quoting turns the one backslash into two, and the string escaping doubles each again, so four
  // reach the file. The line break becomes backslash-n, and the quoted arguments are joined by one
  // space.
  EXPECT_EQ(exec_value(arguments), "\"/a\\\\\\\\b\\nc\" \"--x\"");
}

// Runs a program and gives its exit status.
int run(std::vector<std::string> argv_texts) {
  // The pointers point into argv_texts, which is taken by value and not changed afterwards, so
  // they stay valid through the spawn.
  std::vector<char*> argv;
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH. A program that cannot be spawned gives -1, the same as a child
  // ended by a signal, so either case fails a check for 0.
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls up to 200 times, 25 ms apart (about 5 s), because launched programs run on their own and
// write later. After that it returns whatever is there, so the failed check prints it.
std::string wait_for_lines(const fs::path& file, std::size_t lines) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = test::read_file(file);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return test::read_file(file);
}

// A home whose path holds every character the Exec rules care about: GIO must start exactly the
// installed program with exactly the switch, and desktop-file-validate must accept both files.
TEST(DesktopEntry, ExecRoundTripThroughGioAndTheValidator) {
  test::TempHome home;
  test::TempDir dir;
  // The directory name holds a space, a $HOME reference, double and single quotes, a semicolon,
  // backquotes, a backslash and a non-ASCII letter.
  const fs::path odd_home = home.root() / "h $HOME \"q\" 'a';b `x` \\ é";
  fs::create_directories(odd_home);
  // From here on the install folder follows this HOME, as the installed path checked below shows.
  home.set_env("HOME", odd_home.string());
  const fs::path output = dir / "ran";
  Installer installer;
  auto lock = acquire_instance_lock();
  ASSERT_TRUE(lock);
  ASSERT_EQ(install_self(false, *lock, installer.env(write_program(dir, output))), 0);
  const fs::path installed = odd_home / ".local/lib/quorvel/quorvel";
  const fs::path menu = home.data() / "applications/quorvel.desktop";
  const fs::path autostart = home.config() / "autostart/quorvel.desktop";

  EXPECT_EQ(run({"desktop-file-validate", menu.string()}), 0) << test::read_file(menu);
  EXPECT_EQ(run({"desktop-file-validate", autostart.string()}), 0) << test::read_file(autostart);

  GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(menu.c_str());
  ASSERT_NE(app, nullptr);
  // The menu shows the installed icon file.
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(app));
  // Icon= names an absolute file, which GIO gives back as a file icon rather than a themed one.
  ASSERT_TRUE(icon != nullptr && G_IS_FILE_ICON(icon));
  // g_file_get_path returns a new string owned by the caller, freed just below.
  char* icon_path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
  EXPECT_STREQ(icon_path, (odd_home / ".local/lib/quorvel/quorvel.svg").c_str());
  g_free(icon_path);
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(app), nullptr, nullptr, nullptr));
  // The script writes its $0, so exactly one line naming the installed copy shows it was started
  // with no arguments.
  EXPECT_EQ(wait_for_lines(output, 1), installed.string() + "\n");
  g_desktop_app_info_launch_action(app, "Uninstall", nullptr);
  // The action adds two lines, $0 and --uninstall, so three are awaited in all.
  EXPECT_EQ(wait_for_lines(output, 3), installed.string() + "\n" + installed.string() + "\n--uninstall\n");
  g_object_unref(app);

  GDesktopAppInfo* login = g_desktop_app_info_new_from_filename(autostart.c_str());
  ASSERT_NE(login, nullptr);
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(login), nullptr, nullptr, nullptr));
  // The autostart entry adds $0 and --background, making five lines.
  EXPECT_EQ(wait_for_lines(output, 5), installed.string() + "\n" + installed.string() + "\n--uninstall\n" +
                                           installed.string() + "\n--background\n");
  g_object_unref(login);

  // A '%' in the path is written as "%%", as the format asks. (GLib 2.74 looks the program up
  // before it expands "%%", so GIO cannot start such an entry; the validator accepts it.)
  const fs::path percent = dir / "percent.desktop";
  // Each % is doubled: %f becomes %%f and %% becomes %%%%.
  test::write_file(percent, menu_entry_text("/home/a%f%%b/.local/lib/quorvel", 1024));
  EXPECT_NE(test::read_file(percent).find("Exec=\"/home/a%%f%%%%b/.local/lib/quorvel/quorvel\" --uninstall\n"),
            std::string::npos);
  EXPECT_EQ(run({"desktop-file-validate", percent.string()}), 0) << test::read_file(percent);
}

TEST(LaunchDetached, StartsTheProgramInASessionOfItsOwn) {
  test::TempDir dir;
  const fs::path output = dir / "ran";
  // The script writes its first argument, then its session id with the padding from ps removed,
  // then its own pid. When the session id equals the pid, the script leads a session of its own.
  const auto script = dir.file(
      "p", "#!/bin/sh\nprintf '%s\\n' \"$1\" \"$(ps -o sid= -p $$ | tr -d ' ')\" \"$$\" > '" + output.string() + "'\n");
  fs::permissions(script, fs::perms(0755));
  const std::array<std::string, 1> arguments = {"--first-run"};
  auto pid = launch_detached(script, arguments);
  ASSERT_TRUE(pid);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  // The returned pid is the script's own pid, and the script's session id equals it.
  EXPECT_EQ(test::read_file(output), "--first-run\n" + std::to_string(*pid) + "\n" + std::to_string(*pid) + "\n");
  // A program that does not exist is reported as an error instead of a pid.
  EXPECT_FALSE(launch_detached(dir / "missing", arguments));
}

}  // namespace
}  // namespace quorvel::desktop
