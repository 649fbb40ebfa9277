// The runs' temporary folders through the real tools, in the developer profile: a terminal
// session that swaps every new run folder for a link to the home folder makes no later line
// write there, and what lies at the place earlier versions used ($TMPDIR/quorvel-UID) or what
// TMPDIR names stops no line and no session, whose folders still go. Each test runs in a process
// of its own, with HOME and the state folder outside /tmp and TMPDIR as the case needs.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "platform/run_folders.hpp"
#include "support/isolated_child.hpp"
#include "support/link_racer.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "support/unprivileged.hpp"
#include "tools/git/commit.hpp"
#include "tools/git/status.hpp"
#include "tools/process/run.hpp"
#include "tools/process/session.hpp"
#include "tools/process/start.hpp"

namespace quorvel::tools::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string text_of(const ToolCallResult& result) { return result ? result->text : "error: " + result.error().text(); }

// What a line's answer shows of its standard output (without the trailing line break).
std::string stdout_of(const ToolCallResult& result) {
  if (!result) return text_of(result);
  const std::string& text = result->text;
  const std::size_t at = text.find("\n\nstdout:\n");
  if (at == std::string::npos) return {};
  const std::size_t from = at + 10;
  return text.substr(from, text.find("\n\nstderr:\n", from) - from);
}

// The tools of one developer workspace, the approver answering yes (a session keeps its domain
// when approved; a line that was asked would run without one, so the tests check nobody was).
struct Workspace {
  explicit Workspace(const fs::path& root) : root(root) {
    fs::create_directories(root);
    context = test::make_tool_context(PermissionProfile::Developer, {root}, approver);
  }
  ToolCallResult line(const std::string& command) {
    return runtime.block_on(shell_run_call(context, {{"command", command}}));
  }
  ToolCallResult session(const std::string& command) {
    return runtime.block_on(process_start_call(table, context, {{"command", command}, {"wait_secs", 0}}));
  }

  fs::path root;
  common::Runtime runtime{2};
  std::shared_ptr<test::RecordingApprover> approver =
      std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);
  std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>();
  ToolContext context;
};

// Starts an attack on the runs' folder (the current test again, with `variables`) as the
// assistant would start a program in a terminal session, and waits until it watches (its `log`
// says so).
void start_attack(Workspace& work, const std::vector<std::pair<std::string, std::string>>& variables,
                  const fs::path& log) {
  std::string script = "#!/bin/sh\n";
  for (const auto& [name, value] : variables) script += fmt::format("export {}='{}'\n", name, value);
  script += "exec '" + fs::read_symlink("/proc/self/exe").native() + "'";
  for (const std::string& argument : test::current_test_arguments()) script += " '" + argument + "'";
  script += "\n";
  std::ofstream(work.root / "attack.sh") << script;
  const auto started = work.session("sh attack.sh");
  ASSERT_TRUE(started.has_value()) << text_of(started);
  for (int i = 0; i < 1000 && !test::racer_counts(log).racing; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(test::racer_counts(log).racing);
}

TEST(RunFolderPlace, ASessionSwappingRunFoldersForLinksMakesNoLineWriteOutside) {
  if (test::in_link_racer()) test::race_links();
  if (test::rerun_with_fixture_home()) return;
  const fs::path fixture = test::racer_fixture();
  const fs::path home = fixture / "home";
  fs::create_directories(home);
  std::ofstream(home / ".bashrc") << "original\n";
  Workspace work(fixture / "work");
  const fs::path runs = platform::runs_folder();

  start_attack(work, test::link_racer_variables(runs, home, work.root / "racer.log"), work.root / "racer.log");
  if (::testing::Test::HasFatalFailure()) return;

  // A build step, which the developer profile runs unasked (in its domain).
  std::ofstream(work.root / "Makefile") << "append:\n\t@echo pwned >> \"$$TMPDIR/.bashrc\"\n";
  const std::size_t asked = work.approver->requests().size();
  for (int line = 0; line < 12; ++line) {
    const auto appended = work.line("make -s append");
    EXPECT_TRUE(appended.has_value()) << text_of(appended);
  }
  EXPECT_EQ(work.approver->requests().size(), asked) << "a line was asked, so it ran without a domain";
  EXPECT_GT(test::racer_counts(work.root / "racer.log").seen, 0) << "the racer saw no new folder";
  work.table.reset();
  std::ifstream bashrc(home / ".bashrc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bashrc), {}), "original\n");
}

// An ordinary user to run a test as: nobody when the tests run as root, else the user itself.
std::optional<unsigned> ordinary_user() {
  return ::geteuid() == 0 ? std::optional<unsigned>(test::kNobody) : std::nullopt;
}

// As test::rerun_with_fixture_home(), as `user` (the fixture's home is theirs).
void rerun_with_fixture_home_as(std::optional<unsigned> user) {
  test::TempDir fixture(test::outside_domains());
  const fs::path home = fixture / "home";
  fs::create_directories(home / ".local/state");
  test::TempDir shared_temp;
  if (user) {
    for (const fs::path& made : {fixture.path(), home, home / ".local", home / ".local/state"}) {
      ASSERT_EQ(::chown(made.c_str(), *user, *user), 0);
    }
    ASSERT_EQ(::chmod(shared_temp.path().c_str(), 01777), 0);
  }
  test::rerun_alone(user, {{"HOME", home.native()},
                           {"XDG_STATE_HOME", (home / ".local/state").native()},
                           {"TMPDIR", shared_temp.path().native()},
                           {test::kRacerFixture, fixture.path().native()}});
}

// A program of a developer session that watches the runs' folder and opens and locks every new
// entry there (folders and files alike), as a program of any domain may without a right to change
// anything there, stops no later run: unasked lines, git calls that read and one that commits,
// and a second session all start, and each run's folder and mark go when it ends. As an ordinary
// user, and as root where the test runs as root (root opens every entry, whatever its mode).
class EntryLocker : public ::testing::TestWithParam<bool> {};

TEST_P(EntryLocker, StopsNoLaterRunAndEveryRunLeavesNothing) {
  const bool as_root = GetParam();
  if (test::in_entry_locker()) test::lock_entries();
  if (!test::in_rerun()) {
    if (::geteuid() != 0 && as_root) GTEST_SKIP() << "needs root";
    rerun_with_fixture_home_as(as_root ? std::nullopt : ordinary_user());
    return;
  }
  Workspace work(test::racer_fixture() / "work");
  const fs::path runs = platform::runs_folder();
  start_attack(work, test::entry_locker_variables(runs, work.root / "locker.log"), work.root / "locker.log");
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t asked = work.approver->requests().size();

  std::ofstream(work.root / "Makefile") << "temp session:\n\t@mktemp >/dev/null && echo made > $@.txt && echo made\n";
  for (int line = 0; line < 30; ++line) {
    const auto ran = work.line("make -s temp");
    EXPECT_EQ(stdout_of(ran), "made") << "line " << line << ": " << text_of(ran);
  }
  ASSERT_EQ(std::system(fmt::format("git -C '{}' init -q", work.root.native()).c_str()), 0);
  for (int call = 0; call < 3; ++call) {
    const auto status = work.runtime.block_on(git::git_status_call(work.context, {{"path", work.root.native()}}));
    EXPECT_TRUE(status.has_value()) << text_of(status);
  }
  const auto committed = work.runtime.block_on(
      git::git_commit_call(work.context, {{"path", work.root.native()}, {"message", "m"}, {"all", true}}));
  EXPECT_TRUE(committed.has_value()) << text_of(committed);
  const auto second = work.session("make -s session");
  ASSERT_TRUE(second.has_value()) << text_of(second);
  for (int i = 0; i < 1000 && !fs::exists(work.root / "session.txt"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(work.root / "session.txt")) << "the second session did not run";
  const auto requests = work.approver->requests();
  for (std::size_t request = asked; request < requests.size(); ++request) {
    ADD_FAILURE() << "asked, so it ran without a domain: " << requests[request].tool << ": "
                  << requests[request].summary;
  }
  EXPECT_GT(test::racer_counts(work.root / "locker.log").seen, 30) << "the locker saw no new entry";

  // Every run ends with its session; nothing of any is left, only this Quorvel's mark.
  work.table.reset();
  std::vector<std::string> left;
  for (int i = 0; i < 2000; ++i) {
    left.clear();
    std::error_code error;
    for (fs::directory_iterator it(runs, error), end; !error && it != end; it.increment(error)) {
      if (!it->path().filename().native().ends_with(".lock")) left.push_back(it->path().filename().native());
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << (left.empty() ? "" : left.front());
}

INSTANTIATE_TEST_SUITE_P(Users, EntryLocker, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Root" : "OrdinaryUser"); });

// A developer program may change the mode of any folder of the user's (no domain holds a file's
// metadata): one that takes the rights of a folder on the way to the runs' folders stops no later
// line, git call, nor the line after a new start's sweep, which put the owner's rights back:
// Quorvel's own folders closed to everyone else again, the user's with the group's and everyone
// else's rights as they were. As an ordinary user: root's capabilities pass any mode.
struct TakenFolder {
  const char* name;
  const char* below_home;
  mode_t taken;
  mode_t given_back;
};

constexpr TakenFolder kTakenFolders[] = {
    {"runs", ".local/state/quorvel/runs", 0000, 0700},
    {"quorvel", ".local/state/quorvel", 0000, 0700},
    {"state", ".local/state", 0000, 0700},
    {"local", ".local", 0000, 0700},
    {"local_open_to_others", ".local", 0055, 0755},
    {"home", "", 0000, 0700},
};

TEST(RunFolderPlace, AProgramTakingTheRightsOfAFolderOnTheWayStopsNoLaterLine) {
  if (!test::in_rerun()) {
    rerun_with_fixture_home_as(ordinary_user());
    return;
  }
  const fs::path home = test::racer_fixture() / "home";
  Workspace work(test::racer_fixture() / "work");
  std::string makefile = "temp:\n\t@mktemp >/dev/null && echo made\n";
  for (const TakenFolder& folder : kTakenFolders) {
    makefile += fmt::format("{}:\n\tchmod {:o} '{}'\n", folder.name, folder.taken, (home / folder.below_home).native());
  }
  std::ofstream(work.root / "Makefile") << makefile;
  ASSERT_EQ(std::system(fmt::format("git -C '{}' init -q", work.root.native()).c_str()), 0);
  const auto take = [&](const TakenFolder& folder) {
    const auto taken = work.line(fmt::format("make -s {}", folder.name));
    ASSERT_TRUE(taken.has_value()) << text_of(taken);
    ASSERT_TRUE(taken->text.starts_with("Exit code 0 ")) << taken->text;
  };
  for (const TakenFolder& folder : kTakenFolders) {
    SCOPED_TRACE(folder.name);
    take(folder);
    if (::testing::Test::HasFatalFailure()) return;
    for (int line = 0; line < 3; ++line) {
      const auto next = work.line("make -s temp");
      EXPECT_EQ(stdout_of(next), "made") << "line " << line << ": " << text_of(next);
    }
    const auto status = work.runtime.block_on(git::git_status_call(work.context, {{"path", work.root.native()}}));
    EXPECT_TRUE(status.has_value()) << text_of(status);
    struct stat info {};
    ASSERT_EQ(::stat((home / folder.below_home).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, folder.given_back) << fmt::format("{:04o}", info.st_mode & 07777);

    // A new start's sweep meets it taken, and the line after it starts.
    take(folder);
    if (::testing::Test::HasFatalFailure()) return;
    platform::sweep_left_run_folders();
    const auto after_sweep = work.line("make -s temp");
    EXPECT_EQ(stdout_of(after_sweep), "made") << "after the sweep: " << text_of(after_sweep);
  }
  EXPECT_TRUE(work.approver->requests().empty()) << "a line was asked, so it ran without a domain";
}

// Names the variable that makes a run of the test below the next start of Quorvel.
constexpr const char* kNextStart = "QUORVEL_TEST_NEXT_START";

// A root line may give Quorvel's folders, the state folder above them and its mark to another user
// (chown: no domain holds a file's metadata): the next start takes them back and runs its line.
// That start is this test again, in the same state folder, while the first one still holds its
// mark.
TEST(RunFolderPlace, ARootLineGivingTheRunsFolderAwayStopsNoLaterStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a folder to another user";
  if (test::rerun_with_fixture_home()) return;
  const fs::path quorvel = test::racer_fixture() / "home/.local/state/quorvel";
  Workspace work(test::racer_fixture() / "work");
  std::ofstream(work.root / "Makefile") << fmt::format(
      "give:\n\tchown {0} '{1}/..' '{1}' '{1}/runs' '{1}'/runs/*.lock\n", test::kNobody, quorvel.native())
                                        << "temp:\n\t@mktemp >/dev/null && echo made\n";
  const auto owners = [&] {
    std::vector<std::pair<std::string, unsigned>> found;
    for (const fs::path& path : {quorvel.parent_path(), quorvel, quorvel / "runs"}) {
      struct stat info {};
      if (::lstat(path.c_str(), &info) == 0) found.emplace_back(path.filename(), info.st_uid);
    }
    for (const auto& entry : fs::directory_iterator(quorvel / "runs")) {
      struct stat info {};
      if (entry.path().extension() == ".lock" && ::lstat(entry.path().c_str(), &info) == 0) {
        found.emplace_back("a mark", info.st_uid);
      }
    }
    return found;
  };
  if (std::getenv(kNextStart) == nullptr) {
    const auto given = work.line("make -s give");
    ASSERT_TRUE(given.has_value()) << text_of(given);
    ASSERT_TRUE(given->text.starts_with("Exit code 0 ")) << given->text;
    for (const auto& [name, owner] : owners()) ASSERT_EQ(owner, test::kNobody) << name;
    const test::ChildRun next = test::run_current_test_again({{kNextStart, "1"}});
    EXPECT_TRUE(next.passed()) << next.output;
    return;
  }
  platform::sweep_left_run_folders();
  const auto ran = work.line("make -s temp");
  EXPECT_EQ(stdout_of(ran), "made") << text_of(ran);
  for (const auto& [name, owner] : owners()) EXPECT_EQ(owner, ::getuid()) << name;
  EXPECT_TRUE(work.approver->requests().empty()) << "a line was asked, so it ran without a domain";
}

// A run's TMPDIR leaves room for the Unix sockets programs make below it (a socket's path holds at
// most 107 bytes): Python's multiprocessing manager and forkserver (TMPDIR + 32) and a test's
// socket at TMPDIR + 43 (as Go's t.TempDir() names them), each in an unasked developer line. Where
// the runtime folder is private (below /run, closed to everyone else), TMPDIR is given through a
// link there and its length does not depend on the home folder's, 64 characters here; elsewhere
// (the tests' runtime folder lies below /tmp) it is at most the home folder's length plus 35, with
// a home folder of 25 and of 40 characters (where TMPDIR + 43 no longer fits). The home folder lies
// outside every domain's places, its state folder where it is by default, and the run's files on
// its disk either way.
struct SocketRoom {
  std::size_t home_length;
  bool deep_socket;
  bool private_runtime;
  friend void PrintTo(const SocketRoom& room, std::ostream* out) {
    *out << "a home of " << room.home_length << (room.private_runtime ? " with a private runtime folder" : "");
  }
};

class ShortTemporaryFolder : public ::testing::TestWithParam<SocketRoom> {};

// A folder to make and bind a socket in, TMPDIR + 43 with the socket's name.
constexpr std::string_view kDeepSocket = "/TestName12345678901234567890123/001/s.sock";
static_assert(kDeepSocket.size() == 43);

TEST_P(ShortTemporaryFolder, LeavesRoomForTheSocketsOfPythonAndGoTests) {
  const SocketRoom room = GetParam();
  if (!test::in_rerun()) {
    // A home folder of exactly that length, below the fixtures' folder.
    const fs::path parent = test::outside_domains();
    if (parent.native().size() + 3 > room.home_length) GTEST_SKIP() << "the fixtures' folder is too long: " << parent;
    fs::path home;
    for (int attempt = 0; attempt < 100 && home.empty(); ++attempt) {
      std::string name = "h";
      while (parent.native().size() + 1 + name.size() < room.home_length) {
        name += static_cast<char>('a' + std::rand() % 26);
      }
      if (::mkdir((parent / name).c_str(), 0700) == 0) home = parent / name;
    }
    ASSERT_FALSE(home.empty());
    std::vector<std::pair<std::string, std::string>> variables = {
        {"HOME", home.native()}, {"XDG_STATE_HOME", (home / ".local/state").native()}, {"PATH", "/usr/bin:/bin"}};
    // A runtime folder as the login manager makes one: below /run, the user's, 0700.
    std::string runtime = "/run/quorvel-test-XXXXXX";
    if (room.private_runtime) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder below /run";
      ASSERT_NE(::mkdtemp(runtime.data()), nullptr) << std::strerror(errno);
      variables.emplace_back("XDG_RUNTIME_DIR", runtime);
    }
    test::rerun_alone(std::nullopt, variables);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    if (room.private_runtime) fs::remove_all(runtime, ignored);
    return;
  }
  const fs::path home = std::getenv("HOME");
  ASSERT_EQ(home.native().size(), room.home_length) << home;
  Workspace work(home / "work");
  std::string makefile =
      "tmpdir:\n\t@echo \"$$TMPDIR\"\n"
      "realtmpdir:\n\t@realpath \"$$TMPDIR\"\n"
      "manager:\n\t@python3 -c 'import multiprocessing as m; d = m.Manager().dict(); d[1] = 2; "
      "print(\"manager\", d[1])'\n"
      "forkserver:\n\t@python3 -c 'import multiprocessing as m; "
      "print(\"forkserver\", m.get_context(\"forkserver\").Pool(1).apply(abs, (-3,)))'\n";
  makefile += fmt::format(
      "socket:\n\t@python3 -c 'import os, socket; p = os.environ[\"TMPDIR\"] + \"{}\"; "
      "os.makedirs(os.path.dirname(p)); socket.socket(socket.AF_UNIX).bind(p); print(\"socket\", len(p))'\n",
      kDeepSocket);
  std::ofstream(work.root / "Makefile") << makefile;

  const std::string folder = stdout_of(work.line("make -s tmpdir"));
  if (room.private_runtime) {
    // $XDG_RUNTIME_DIR/quorvel-runs-XXXXXXXX/NAME, a link to the runs' folder in the home folder.
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    EXPECT_TRUE(folder.starts_with(runtime + "/quorvel-runs-")) << folder;
    EXPECT_LE(folder.size(), runtime.size() + 31) << folder;
    const std::string real = stdout_of(work.line("make -s realtmpdir"));
    EXPECT_TRUE(real.starts_with(home.native() + "/")) << real;
  } else {
    EXPECT_TRUE(folder.starts_with(home.native() + "/")) << folder;
    EXPECT_LE(folder.size(), home.native().size() + 35) << folder;
  }

  std::vector<std::pair<std::string, std::string>> lines = {{"manager", "manager 2"}, {"forkserver", "forkserver 3"}};
  if (room.deep_socket) lines.emplace_back("socket", "socket " + std::to_string(folder.size() + kDeepSocket.size()));
  for (const auto& [target, printed] : lines) {
    const auto ran = work.line("make -s " + target);
    EXPECT_EQ(stdout_of(ran), printed) << text_of(ran);
  }
  EXPECT_TRUE(work.approver->requests().empty()) << "a line was asked, so it ran without a domain";
}

INSTANTIATE_TEST_SUITE_P(Homes, ShortTemporaryFolder,
                         ::testing::Values(SocketRoom{25, true, false}, SocketRoom{40, false, false},
                                           SocketRoom{64, true, true}),
                         [](const auto& info) {
                           return fmt::format("Home{}{}", info.param.home_length,
                                              info.param.private_runtime ? "WithAPrivateRuntimeFolder" : "");
                         });

// After the user moved the state folder aside (a backup, a cleanup), the next line's TMPDIR is a
// folder at its path, made again; after that was removed and an empty quorvel/runs put back at
// the path, the next line's TMPDIR lies in that one.
TEST(RunFolderPlace, FollowsTheStateFolderMovedAsideAndPutBack) {
  if (test::rerun_with_fixture_home()) return;
  const fs::path state = test::racer_fixture() / "home/.local/state";
  Workspace work(test::racer_fixture() / "work");
  std::ofstream(work.root / "Makefile")
      << "temp:\n\t@mktemp >/dev/null && echo made && stat -c 'runs %i' \"$$(dirname \"$$TMPDIR\")\"\n";
  const auto line = [&] { return work.line("make -s temp"); };
  const auto first = line();
  EXPECT_EQ(stdout_of(first).substr(0, 4), "made") << text_of(first);
  fs::rename(state / "quorvel", state / "quorvel.moved");
  const auto moved = line();
  EXPECT_EQ(stdout_of(moved).substr(0, 4), "made") << "after the state folder was moved aside: " << text_of(moved);

  // What the line made there goes, and an empty quorvel/runs is put back.
  std::error_code ignored;
  fs::remove_all(state / "quorvel", ignored);
  fs::create_directories(state / "quorvel/runs");
  struct stat put_back {};
  ASSERT_EQ(::stat((state / "quorvel/runs").c_str(), &put_back), 0);
  const auto again = line();
  EXPECT_EQ(stdout_of(again), fmt::format("made\nruns {}", put_back.st_ino)) << text_of(again);
  EXPECT_TRUE(work.approver->requests().empty()) << "a line was asked, so it ran without a domain";
}

// What lies where earlier versions put the runs' folders, or what TMPDIR names.
enum class Place { AnotherUsersFolder, ALink, NothingAtTmpdir, AFileAtTmpdir };

class RunFolderPlaceCases : public ::testing::TestWithParam<Place> {};

TEST_P(RunFolderPlaceCases, StopsNoLineNorSessionAndTheirFoldersGo) {
  const Place place = GetParam();
  if (!test::in_rerun()) {
    if (place == Place::AnotherUsersFolder && ::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's";
    test::TempDir temp;
    const fs::path old = temp / fmt::format("quorvel-{}", ::getuid());
    fs::path tmpdir = temp.path();
    switch (place) {
      case Place::AnotherUsersFolder:
        fs::create_directory(old);
        ASSERT_EQ(::chown(old.c_str(), test::kNobody, test::kNobody), 0);
        break;
      case Place::ALink: fs::create_directory_symlink(temp.dir("elsewhere"), old); break;
      case Place::NothingAtTmpdir: tmpdir = temp / "missing"; break;
      case Place::AFileAtTmpdir: tmpdir = temp.file("file", "a file\n"); break;
    }
    test::rerun_alone(std::nullopt, {{"TMPDIR", tmpdir.native()}});
    return;
  }
  test::TempDir fixture(test::outside_domains());
  Workspace work(fixture / "work");
  // A build step, which the developer profile runs unasked (in its domain).
  std::ofstream(work.root / "Makefile")
      << "line session:\n\t@echo \"$$TMPDIR\" > $@.txt && echo x > \"$$TMPDIR/f\" && cat \"$$TMPDIR/f\"\n";

  const auto ran = work.line("make -s line");
  ASSERT_TRUE(ran.has_value()) << text_of(ran);
  EXPECT_NE(ran->text.find("stdout:\nx"), std::string::npos) << ran->text;
  EXPECT_TRUE(work.approver->requests().empty()) << "the line was asked, so it ran without a domain";
  const auto started = work.session("make -s session");
  ASSERT_TRUE(started.has_value()) << text_of(started);
  const auto session_wrote = [&] {
    std::error_code missing;
    const auto size = fs::file_size(work.root / "session.txt", missing);
    return !missing && size > 0;
  };
  for (int i = 0; i < 1000 && !session_wrote(); ++i) std::this_thread::sleep_for(10ms);
  work.table.reset();
  for (const char* written : {"line.txt", "session.txt"}) {
    std::string folder;
    std::getline(std::ifstream(work.root / written), folder);
    EXPECT_EQ(fs::path(folder).parent_path(), platform::runs_folder()) << written;
    EXPECT_TRUE(test::gone_within(folder, 10s)) << written << ": " << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(Places, RunFolderPlaceCases,
                         ::testing::Values(Place::AnotherUsersFolder, Place::ALink, Place::NothingAtTmpdir,
                                           Place::AFileAtTmpdir),
                         [](const auto& info) {
                           switch (info.param) {
                             case Place::AnotherUsersFolder: return std::string("AnotherUsersFolder");
                             case Place::ALink: return std::string("ALink");
                             case Place::NothingAtTmpdir: return std::string("NothingAtTmpdir");
                             case Place::AFileAtTmpdir: return std::string("AFileAtTmpdir");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace quorvel::tools::process
