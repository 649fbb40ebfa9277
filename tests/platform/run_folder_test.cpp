// The private temporary folder lies where nobody can come first and never outlives its run: a
// program that swaps every new run folder for a link gains no write outside; the folder goes when
// the run ends, when the program quits with runs still open, and, for what a killed Quorvel left,
// at the next start; whatever a program of the run did to its rights (chmod 000 on a folder of its
// own, or on the run folder itself, a tree deeper than the folders removal keeps open with one
// of them at 500). These tests run as root on CI, and root's file capabilities pass any mode: the
// removals that must get through taken rights run in this thread with those capabilities dropped
// (capabilities are the thread's own), so they meet the modes as an ordinary user would, or, for
// the removals on the blocking pool, as nobody in a process of their own.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/containment.hpp"
#include "platform/no_follow.hpp"
#include "platform/process_job.hpp"
#include "platform/process_support.hpp"
#include "platform/run_folders.hpp"
#include "platform/spawn.hpp"
#include "support/isolated_child.hpp"
#include "support/link_racer.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A pid no process has (above the largest pid_max).
constexpr pid_t kGoneOwner = 4194305;

// While it lives, this thread has no capability that passes file modes (a no-op for a user
// without them).
class AsOrdinaryUser {
 public:
  AsOrdinaryUser() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      lowered[0].effective &= ~(1U << capability);
    }
    dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~AsOrdinaryUser() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  AsOrdinaryUser(const AsOrdinaryUser&) = delete;
  AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// What a program of the run does to keep its folder: a tree without rights, down to the run
// folder itself.
constexpr const char* kTakeRights =
    "mkdir -p \"$TMPDIR/a/b/c\" && touch \"$TMPDIR/a/b/c/f\" \"$TMPDIR/g\" && chmod 000 \"$TMPDIR/a/b/c\" "
    "\"$TMPDIR/a/b\" && chmod 500 \"$TMPDIR/a\" && chmod 000 \"$TMPDIR\"";

// A tree 40 folders deep, deeper than removal keeps open at once, whose folder at depth 32 (the
// first one moved up) keeps no write right.
constexpr const char* kDeepTree =
    "d=\"$TMPDIR\"; for i in $(seq 40); do d=\"$d/d\"; done; mkdir -p \"$d\" && touch \"$d/f\" && "
    "chmod 500 \"$TMPDIR$(printf '/d%.0s' $(seq 32))\"";

// Names the variable that hands a test's own run its fixture folder.
constexpr const char* kFixtureVariable = test::kRacerFixture;

fs::path fixture_folder() { return std::getenv(kFixtureVariable); }

// The entries of `folder` (none when it cannot be listed).
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().native());
  }
  return names;
}

// What runs left in the folder of the runs `runs`: every entry but the owners' marks (this
// process's stays for its life).
std::vector<std::string> left_in(const fs::path& runs) {
  std::vector<std::string> left = entries_of(runs);
  std::erase_if(left, [](const std::string& name) { return name.ends_with(".lock"); });
  return left;
}

std::shared_ptr<const ContainmentRules> write_domain(const fs::path& root) {
  auto rules = std::make_shared<ContainmentRules>();
  rules->write = hold_paths({root});
  rules->devices = hold_paths({"/dev/null"});
  return rules;
}

// `script` in a write domain over `root`, in a job: its child, and the run folder it printed on
// its first line.
std::pair<ChildProcess, fs::path> start_run(const fs::path& root, const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "echo \"$TMPDIR\"; " + script};
  options.environment = Environment::current();
  options.cwd = root;
  options.stderr_to = Stdio::null();
  options.containment = write_domain(root);
  auto child = spawn_process(std::move(options), contain_process());
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().error.text());
  if (!child) return {};
  const int out = child->take_stdout();
  const fs::path folder = test::read_line(out);
  ::close(out);
  return {std::move(*child), folder};
}

TEST(RunFolder, LiesInTheUsersStateFolderWhichNobodyElseEnters) {
  test::TempDir dir(test::outside_domains());
  auto [child, folder] = start_run(dir.path(), "true");
  ASSERT_TRUE(child.reap().has_value());
  const fs::path parent = runs_folder();
  const char* state = std::getenv("XDG_STATE_HOME");
  ASSERT_NE(state, nullptr) << "the tests run with their own XDG folders";
  EXPECT_EQ(parent, fs::path(state) / "quorvel" / "runs");
  EXPECT_EQ(folder.parent_path(), parent);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(parent)));
  EXPECT_EQ(fs::status(parent).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Where the runtime folder is private (below /run, the user's, closed to everyone else), a run's
// folder is given through a link there to the runs' folder, $XDG_RUNTIME_DIR/quorvel-runs-XXXXXXXX,
// whose path does not grow with the home folder's: made when missing, put right when it leads
// elsewhere (the target kept), and never in place of what is not a link of ours, where the run
// gets the runs' folder's own path.
TEST(RunFolder, IsGivenThroughALinkInThePrivateRuntimeFolderOnlyWhereThatIsOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder below /run";
  if (test::rerun_with_fixture_home()) return;
  std::string runtime = "/run/quorvel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(runtime.data()), nullptr) << std::strerror(errno);
  const std::unique_ptr<const std::string, void (*)(const std::string*)> removed(&runtime, [](const std::string* at) {
    std::error_code ignored;
    fs::remove_all(*at, ignored);
  });
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
  const fs::path runs = runs_folder();
  const fs::path elsewhere = test::racer_fixture() / "elsewhere";
  fs::create_directories(elsewhere);

  auto first = RunFolder::make();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const fs::path link = (*first)->path().parent_path();
  EXPECT_EQ(link.parent_path(), runtime);
  EXPECT_TRUE(link.filename().native().starts_with("quorvel-runs-")) << link;
  EXPECT_EQ(fs::read_symlink(link), runs);
  EXPECT_TRUE(fs::exists(runs / (*first)->path().filename()));

  enum class AtItsName { ALinkElsewhere, AnotherUsersLink, AFolder, AFile };
  for (const AtItsName at : {AtItsName::ALinkElsewhere, AtItsName::AnotherUsersLink, AtItsName::AFolder,
                             AtItsName::AFile}) {
    SCOPED_TRACE(static_cast<int>(at));
    std::error_code ignored;
    fs::remove_all(link, ignored);
    switch (at) {
      case AtItsName::ALinkElsewhere: fs::create_directory_symlink(elsewhere, link); break;
      case AtItsName::AnotherUsersLink:
        fs::create_directory_symlink(elsewhere, link);
        ASSERT_EQ(::lchown(link.c_str(), test::kNobody, test::kNobody), 0);
        break;
      case AtItsName::AFolder: fs::create_directory(link); break;
      case AtItsName::AFile: std::ofstream(link) << "a file\n"; break;
    }
    auto made = RunFolder::make();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    if (at == AtItsName::ALinkElsewhere) {
      EXPECT_EQ((*made)->path().parent_path(), link);
      EXPECT_EQ(fs::read_symlink(link), runs);
    } else {
      EXPECT_EQ((*made)->path().parent_path(), runs) << "the run was given what is not a link of ours";
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(link)), at == AtItsName::AnotherUsersLink);
      EXPECT_EQ(fs::is_directory(fs::symlink_status(link)), at == AtItsName::AFolder);
    }
    EXPECT_TRUE(entries_of(elsewhere).empty()) << "a run folder was made through a link that leads elsewhere";
    const auto left = entries_of(runtime);
    EXPECT_EQ(left.size(), 1U) << "what was put at the link's name was not replaced in place";
  }
}

// Where the runs' folder is changeable by the racer (a workspace that holds the home folder) or
// not (the developer's places: the workspace and /tmp), the racer swaps new folders for links to
// the home folder while 100 runs each append to $TMPDIR/.bashrc: nothing reaches the home folder.
// Run with HOME and the state folder outside /tmp, and TMPDIR in /tmp, as on a desktop.
class RunFolderRacer : public ::testing::TestWithParam<bool> {};

TEST_P(RunFolderRacer, GainsNoWriteOutside) {
  if (test::in_link_racer()) test::race_links();
  const bool racer_changes_runs = GetParam();
  if (test::rerun_with_fixture_home()) return;
  const fs::path fixture = test::racer_fixture();
  const fs::path home = fixture / "home";
  const fs::path work = fixture / "work";
  fs::create_directories(work);
  fs::create_directories(home);
  std::ofstream(home / ".bashrc") << "original\n";
  const fs::path runs = runs_folder();
  ASSERT_TRUE(fs::is_directory(runs)) << runs;

  // The racer, in a write domain as a developer's line would have it.
  auto rules = std::make_shared<ContainmentRules>();
  std::vector<fs::path> changeable = {work, "/tmp", std::getenv("TMPDIR")};
  if (racer_changes_runs) changeable.emplace_back(std::getenv("XDG_STATE_HOME"));
  rules->write = hold_paths(changeable);
  rules->devices = hold_paths({"/dev/null"});
  SpawnOptions options;
  options.program = "/proc/self/exe";
  options.args = test::current_test_arguments();
  options.environment = Environment::current();
  for (const auto& [name, value] : test::link_racer_variables(runs, home, work / "racer.log")) {
    options.environment.set(name, value);
  }
  options.cwd = work;
  options.stdout_to = Stdio::null();
  options.stderr_to = Stdio::null();
  options.containment = rules;
  auto racer = spawn_process(std::move(options), contain_process());
  ASSERT_TRUE(racer.has_value()) << racer.error().error.text();
  for (int i = 0; i < 1000 && !test::racer_counts(work / "racer.log").racing; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(test::racer_counts(work / "racer.log").racing);

  // Where the racer may rename in the runs' folder, it may also win every try at making one run's
  // folder (a start error, never a write elsewhere); where it may not, every run starts.
  int started = 0;
  for (int run = 0; run < 100; ++run) {
    SpawnOptions line;
    line.program = "/bin/sh";
    line.args = {"-c", "echo pwned >> \"$TMPDIR/.bashrc\""};
    line.environment = Environment::current();
    line.cwd = work;
    line.stdout_to = Stdio::null();
    line.stderr_to = Stdio::null();
    line.containment = write_domain(work);
    auto child = spawn_process(std::move(line), contain_process());
    if (!child) continue;
    ++started;
    (void)child->reap();
  }
  const test::RacerCounts counts = test::racer_counts(work / "racer.log");
  racer->kill();
  (void)racer->reap();
  *racer = ChildProcess();
  EXPECT_GT(counts.seen, 0) << "the racer saw no new folder";
  if (racer_changes_runs) {
    EXPECT_GT(counts.swapped, 0) << "the racer swapped no folder";
    EXPECT_GT(started, 0);
  } else {
    EXPECT_EQ(started, 100);
  }
  std::ifstream bashrc(home / ".bashrc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bashrc), {}), "original\n");
  // Nothing the racer made of the runs' folders outlives the runs and the next start's sweep.
  sweep_left_run_folders();
  for (int i = 0; i < 1000 && !left_in(runs).empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto left = left_in(runs);
  EXPECT_TRUE(left.empty()) << "left: " << (left.empty() ? "" : left.front());
}

INSTANTIATE_TEST_SUITE_P(Places, RunFolderRacer, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "WhereItMayChangeTheRunsFolder" : "WhereItMayNotChangeTheRunsFolder");
});

TEST(RunFolder, GoesWhenTheRunEndsWhateverItsProgramDidToItsRights) {
  test::TempDir dir(test::outside_domains());
  auto [child, folder] = start_run(dir.path(), kTakeRights);
  ASSERT_FALSE(folder.empty());
  const auto status = child.reap();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->code, 0) << "the program could not take its rights";
  // The job is closed and the folder's removal queued once the child object goes.
  child = ChildProcess();
  EXPECT_TRUE(test::gone_within(folder, 10s)) << folder;
}

TEST(RunFolder, QuittingRemovesTheFoldersOfRunsStillRunning) {
  test::TempDir dir(test::outside_domains());
  auto [child, folder] = start_run(dir.path(), std::string(kTakeRights) + " && touch ready && exec sleep 60");
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(test::appears_within(dir / "ready", 10s));
  // What the program does when it quits: every job ends, then the folders go.
  close_all_jobs();
  {
    AsOrdinaryUser ordinary;
    std::error_code refused;
    EXPECT_FALSE(fs::exists(folder / "a", refused));
    EXPECT_EQ(refused.value(), EACCES) << "this thread still passes file modes";
    remove_run_folders();
  }
  allow_jobs_again_for_testing();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
}

// What the racer does to a folder it wins, done by hand: the folder moved aside within the runs'
// folder and a link at its name. Both go with the folder; the link's target stays.
TEST(RunFolder, GoesFromWhereItWasMovedAndTakesTheLinkAtItsName) {
  test::TempDir dir(test::outside_domains());
  const fs::path target = dir.dir("home");
  std::ofstream(target / ".bashrc") << "original\n";
  auto made = RunFolder::make();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const fs::path folder = (*made)->path();
  const fs::path aside = folder.native() + ".aside";
  std::ofstream(folder / "inside") << "x\n";
  fs::rename(folder, aside);
  fs::create_directory_symlink(target, folder);
  made->reset();
  EXPECT_TRUE(test::gone_within(aside, 10s)) << aside;
  EXPECT_TRUE(test::gone_within(folder, 10s)) << folder;
  EXPECT_TRUE(fs::exists(target / ".bashrc"));
}

TEST(RunFolder, ThirtyRunsOfAnOrdinaryUserLeaveNothingBehind) {
  if (::geteuid() == 0 && !test::in_rerun()) {
    // As nobody, with a state folder of its own: the removals run on the blocking pool, where
    // this thread's lowered capabilities do not reach.
    test::TempDir fixture(test::outside_domains());
    ASSERT_EQ(::chown(fixture.path().c_str(), test::kNobody, test::kNobody), 0);
    test::rerun_alone(test::kNobody,
                      {{"XDG_STATE_HOME", (fixture / "state").native()}, {kFixtureVariable, fixture.path().native()}});
    return;
  }
  const fs::path fixture = test::in_rerun() ? fixture_folder() : test::outside_domains();
  test::TempDir work(fixture);
  const std::string scripts[] = {"true", kTakeRights, std::string(kDeepTree) + " && chmod 000 \"$TMPDIR\""};
  std::vector<fs::path> folders;
  for (int run = 0; run < 30; ++run) {
    auto [child, folder] = start_run(work.path(), scripts[run % 3]);
    ASSERT_FALSE(folder.empty());
    const auto status = child.reap();
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->code, 0) << scripts[run % 3];
    folders.push_back(folder);
  }
  for (const fs::path& folder : folders) EXPECT_TRUE(test::gone_within(folder, 20s)) << folder;
  // Its own state folder holds nothing else.
  if (test::in_rerun()) {
    const auto left = left_in(runs_folder());
    EXPECT_TRUE(left.empty()) << "left: " << (left.empty() ? "" : left.front());
  }
}

TEST(RunFolder, TheNextStartRemovesEverythingButTheFoldersOfLiveQuorvels) {
  const std::string marker = fmt::format("1000.{}7", ::getpid());
  if (test::in_stand_in()) {
    // The Quorvel that will be killed: a run that took its rights, deep down too, and still runs.
    const fs::path root = test::stand_in_folder();
    auto [child, folder] =
        start_run(root, std::string(kDeepTree) + " && " + kTakeRights + " && exec sleep " + test::stand_in_marker());
    std::ofstream(root / "folder") << folder.native();
    for (int i = 0; i < 500 && test::live_with_marker(test::stand_in_marker()).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::ofstream(root / "ready") << "ready\n";
    for (;;) std::this_thread::sleep_for(1s);
  }
  // A runs' folder of its own: another test's sweep, running beside this one, would hold the
  // killed Quorvel's mark while it removes that Quorvel's folders, and this sweep leave them to it.
  if (test::rerun_with_fixture_home()) return;
  test::TempDir dir(test::outside_domains());
  auto stand_in = test::start_stand_in(dir.path(), marker);
  const bool ready = test::appears_within(dir / "ready", 60s);
  if (!ready) stand_in.kill();
  ASSERT_TRUE(ready) << std::ifstream(dir / "output").rdbuf();
  std::string left;
  std::getline(std::ifstream(dir / "folder"), left);
  ASSERT_TRUE(fs::exists(fs::symlink_status(left))) << left;
  stand_in.kill();
  ASSERT_TRUE(stand_in.reap().has_value());
  for (const pid_t pid : test::live_with_marker(marker)) ::kill(pid, SIGKILL);
  ASSERT_TRUE(test::marked_gone_within(marker, 5s));

  // Beside it: a run of a live Quorvel (its owner mark locked through a description of its own,
  // as another process would hold it), two of an owner whose mark nobody holds, one without an
  // owner mark whose folder another program keeps locked (a folder's lock means nothing), what a
  // racer leaves (a folder moved aside, a link at a run folder's name), a file, and a run of this
  // process's own that took its rights, which it keeps.
  const fs::path parent = runs_folder();
  const fs::path live = parent / "LiveRun0";
  const fs::path gone = parent / "GoneRun0";
  const fs::path left_marked = parent / "GoneRun1";
  const fs::path held = parent / "HeldRun0";
  const fs::path aside = parent / "AsideRun.aside";
  const fs::path link = parent / "LinkRun0";
  const fs::path file = parent / "FileRun0";
  for (const fs::path& folder : {live, gone, left_marked, held, aside}) fs::create_directories(folder / "inside");
  const fs::path target = dir.dir("target");
  std::ofstream(target / "kept") << "kept\n";
  fs::create_directory_symlink(target, link);
  std::ofstream(file) << "junk\n";
  std::ofstream(parent / "Live.lock").flush();
  std::ofstream(parent / "Gone.lock").flush();
  const OwnedFd live_lock(::open((parent / "Live.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live_lock.get(), LOCK_EX | LOCK_NB), 0);
  const OwnedFd folder_lock(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(folder_lock.get(), LOCK_EX | LOCK_NB), 0);
  auto [own, own_folder] = start_run(dir.path(), std::string(kTakeRights) + " && touch own-ready && exec sleep 60");
  ASSERT_TRUE(test::appears_within(dir / "own-ready", 10s));
  {
    AsOrdinaryUser ordinary;
    sweep_left_run_folders();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
  for (const fs::path& removed : {gone, left_marked, parent / "Gone.lock", held, aside, link, file}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(removed))) << removed;
  }
  EXPECT_TRUE(fs::exists(target / "kept")) << "the sweep followed a link";
  EXPECT_TRUE(fs::exists(live / "inside"));
  EXPECT_TRUE(fs::exists(parent / "Live.lock"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(own_folder)));
  EXPECT_EQ(fs::symlink_status(own_folder).permissions() & fs::perms::all, fs::perms::none)
      << "the sweep left a live run's folder with other rights than its program gave it";
  std::error_code ignored;
  fs::remove_all(live, ignored);
  fs::remove(parent / "Live.lock", ignored);
}

// A sweep decides by a run's mark before it touches the run's folder: a live run's folder keeps
// the mode its program gave it, and is not changed even for a moment (no attribute change shows
// on it), whether the sweep could open it or not.
TEST(RunFolder, ASweepChangesNothingOfALiveRunsFolder) {
  if (test::rerun_with_fixture_home()) return;
  test::TempDir dir(test::outside_domains());
  for (const mode_t mode : {0500, 0000, 0300}) {
    SCOPED_TRACE(fmt::format("{:04o}", mode));
    const fs::path ready = dir / fmt::format("ready-{:o}", mode);
    auto [child, folder] = start_run(
        dir.path(), fmt::format("chmod {:o} \"$TMPDIR\" && touch '{}' && exec sleep 60", mode, ready.native()));
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(test::appears_within(ready, 10s));
    const OwnedFd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_GE(::inotify_add_watch(events.get(), runs_folder().c_str(), IN_ATTRIB), 0);
    {
      AsOrdinaryUser ordinary;
      sweep_left_run_folders();
    }
    std::vector<std::string> changed;
    alignas(inotify_event) char buffer[16 * 1024];
    for (ssize_t got; (got = ::read(events.get(), buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len > 0) changed.emplace_back(event->name);
      }
    }
    EXPECT_EQ(std::count(changed.begin(), changed.end(), folder.filename().native()), 0)
        << "the sweep changed the live run's folder";
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << "the sweep removed a live run's folder";
    EXPECT_EQ(info.st_mode & 07777, mode);
    child.kill();
  }
}

// A run's root program may freeze what it made (chattr +i, +a) and the folder of the runs itself:
// the run's folder still goes when the run ends, and the next run starts.
TEST(RunFolder, WhatARootProgramFrozeNeitherStaysNorStopsTheNextRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may freeze files";
  // It freezes the runs' folder: one of its own, so that no other test's run meets it frozen.
  if (test::rerun_with_fixture_home()) return;
  test::TempDir dir(test::outside_domains());
  auto [child, folder] =
      start_run(dir.path(),
                "mkdir \"$TMPDIR/d\" && touch \"$TMPDIR/f\" \"$TMPDIR/d/g\" && chattr +i \"$TMPDIR/f\" \"$TMPDIR\" && "
                "chattr +a \"$TMPDIR/d\" && chattr +i \"$(dirname \"$TMPDIR\")\"");
  ASSERT_FALSE(folder.empty());
  const auto status = child.reap();
  ASSERT_TRUE(status.has_value());
  if (status->code != 0) {
    std::system(fmt::format("chattr -R -ia '{}' 2>/dev/null", runs_folder().native()).c_str());
    GTEST_SKIP() << "this file system keeps no such flags";
  }
  child = ChildProcess();
  EXPECT_TRUE(test::gone_within(folder, 10s)) << folder;
  auto next = RunFolder::make();
  EXPECT_TRUE(next.has_value()) << next.error().text();
  std::system(fmt::format("chattr -R -ia '{}' 2>/dev/null", runs_folder().native()).c_str());
}

// The runs' folder opened again, as a program forces with chmod 000 on quorvel above it, is the
// same folder: the place keeps its mark, and ten reopens leave one. A folder of the runs moved
// aside and made anew gets a mark of its own; the old mark stays while a run made under it lives,
// and goes with the last of them. Its capabilities dropped, as root passes any mode.
TEST(RunFolder, APlaceOpenedAgainLeavesNoMarkBehind) {
  if (test::rerun_with_fixture_home()) return;
  const fs::path runs = runs_folder();
  const auto marks_in = [](const fs::path& folder) {
    std::vector<std::string> marks = entries_of(folder);
    std::erase_if(marks, [](const std::string& name) { return !name.ends_with(".lock"); });
    return marks;
  };
  std::vector<std::unique_ptr<RunFolder>> live;
  for (int reopen = 0; reopen < 10; ++reopen) {
    ASSERT_EQ(::chmod(runs.parent_path().c_str(), 0), 0);
    AsOrdinaryUser ordinary;
    auto made = RunFolder::make();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    live.push_back(std::move(*made));
  }
  EXPECT_EQ(marks_in(runs).size(), 1U) << "after 10 reopens";
  EXPECT_EQ(fs::status(runs.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path aside = runs.parent_path() / "runs.aside";
  fs::rename(runs, aside);
  auto moved_on = RunFolder::make();
  ASSERT_TRUE(moved_on.has_value()) << moved_on.error().text();
  EXPECT_EQ(marks_in(runs).size(), 1U);
  EXPECT_EQ(marks_in(aside).size(), 1U) << "the mark of live runs went";
  for (const auto& folder : live) EXPECT_TRUE(fs::exists(aside / folder->path().filename())) << folder->path();
  live.clear();
  const auto mark_gone = [&] { return marks_in(aside).empty(); };
  for (int i = 0; i < 1000 && !mark_gone(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(mark_gone()) << "the old place's mark stayed after its last run";
  EXPECT_EQ(marks_in(runs).size(), 1U);
}

// Where a start cannot pass a folder on the way to the runs' folders that is not the user's, its
// error names that folder. As nobody, below a folder of root's closed to everyone else.
TEST(RunFolder, AStartThatCannotPassNamesTheFolderInTheWay) {
  if (!test::in_rerun()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
    test::TempDir fixture(test::outside_domains());
    ASSERT_EQ(::chown(fixture.path().c_str(), test::kNobody, test::kNobody), 0);
    ASSERT_EQ(::mkdir((fixture / "closed").c_str(), 0700), 0);
    test::rerun_alone(test::kNobody, {{"XDG_STATE_HOME", (fixture / "closed/state").native()},
                                      {kFixtureVariable, fixture.path().native()}});
    return;
  }
  auto made = RunFolder::make();
  ASSERT_FALSE(made.has_value());
  const std::string closed = (fixture_folder() / "closed").native();
  EXPECT_NE(made.error().text().find(closed + ": Permission denied"), std::string::npos) << made.error().text();
}

// Root gives a folder of Quorvel's that a program gave to another user back to itself, where the
// folder is Quorvel's by its place: in a state folder nobody else may write in. Where others may
// (a state folder open to everyone, sticky as /tmp), another user may have made it first, and the
// start refuses it.
TEST(RunFolder, RootTakesBackOnlyTheFoldersOursByTheirPlace) {
  enum class State { Closed, OpenToOthers };
  for (const State state : {State::Closed, State::OpenToOthers}) {
    const std::string row = state == State::Closed ? "closed" : "open";
    if (test::in_rerun() && fixture_folder().filename() != row) continue;
    if (!test::in_rerun()) {
      if (::geteuid() != 0) GTEST_SKIP() << "only root may give a folder to another user";
      test::TempDir scratch(test::outside_domains());
      const fs::path folder = scratch.dir(row);
      ASSERT_EQ(::chmod(folder.c_str(), state == State::Closed ? 0755 : 01777), 0);
      fs::create_directories(folder / "quorvel/runs");
      for (const fs::path& given : {folder / "quorvel", folder / "quorvel/runs"}) {
        ASSERT_EQ(::chown(given.c_str(), test::kNobody, test::kNobody), 0);
      }
      SCOPED_TRACE(row);
      test::rerun_alone(std::nullopt, {{"XDG_STATE_HOME", folder.native()}, {kFixtureVariable, folder.native()}});
      continue;
    }
    auto made = RunFolder::make();
    if (state == State::Closed) {
      ASSERT_TRUE(made.has_value()) << made.error().text();
      for (const fs::path& taken : {fixture_folder() / "quorvel", fixture_folder() / "quorvel/runs"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(taken.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::getuid()) << taken;
      }
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_NE(made.error().text().find("quorvel belongs to another user"), std::string::npos) << made.error().text();
    }
  }
}

// Names the variable that makes a run of the test below only sweep.
constexpr const char* kSweepOnly = "QUORVEL_TEST_SWEEP_ONLY";

// A sweep started in another pid namespace (a Quorvel in a container that shares the home
// folder), where this process's pid names nothing or another process, keeps this process's live
// run's folder, and removes the one nobody holds. The sweep is this test again, started by
// unshare as root, with the same state folder (a fixture's).
TEST(RunFolder, ASweepFromAnotherPidNamespaceKeepsALiveRunsFolder) {
  if (std::getenv(kSweepOnly) != nullptr) {
    sweep_left_run_folders();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a pid namespace";
  if (test::rerun_with_fixture_home()) return;
  auto live = RunFolder::make();
  ASSERT_TRUE(live.has_value()) << live.error().text();
  std::ofstream((*live)->path() / "inside") << "x\n";
  const fs::path unowned = runs_folder() / "Unowned0";
  fs::create_directories(unowned / "inside");

  SpawnOptions options;
  options.program = "unshare";
  options.args = {"--pid", "--fork", "--mount-proc", fs::read_symlink("/proc/self/exe").native()};
  for (const std::string& argument : test::current_test_arguments()) options.args.push_back(argument);
  options.environment = Environment::current();
  options.environment.set(kSweepOnly, "1");
  options.stdout_to = Stdio::null();
  options.stderr_to = Stdio::null();
  auto sweep = spawn_process(std::move(options));
  ASSERT_TRUE(sweep.has_value()) << sweep.error().error.text();
  const auto status = sweep->reap();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->code, 0) << "the sweep in a pid namespace of its own did not run";
  EXPECT_FALSE(fs::exists(fs::symlink_status(unowned))) << "the sweep did not run in the same state folder";
  EXPECT_TRUE(fs::exists((*live)->path() / "inside")) << (*live)->path();
}

// The folders moved aside to quorvel-UID.gone-XXXXXXXX in `temp`.
std::vector<fs::path> moved_aside_in(const fs::path& temp) {
  std::vector<fs::path> aside;
  for (const std::string& name : entries_of(temp)) {
    if (name.starts_with(fmt::format("quorvel-{}.gone-", ::getuid()))) aside.push_back(temp / name);
  }
  return aside;
}

// What earlier versions left in $TMPDIR/quorvel-UID goes after the next start, when the folder is
// ours and not a link; another user's folder, a link, and another user's folder by the name the
// place is moved aside to stay as they are. The start does not wait for it: it returns with the
// place moved aside, its contents untouched while another Quorvel holds it to empty it (the test,
// by its lock); once that one let go (quit in the middle), a later start empties it, and puts a
// live owner's run folder back at the place.
TEST(RunFolder, TheNextStartClearsTheOldPlaceOnlyWhenItIsOurs) {
  enum class Old { Ours, Link, AnotherUsers, AnotherUsersAside };
  for (const Old old : {Old::Ours, Old::Link, Old::AnotherUsers, Old::AnotherUsersAside}) {
    if (test::in_rerun() && fixture_folder().filename() != std::to_string(static_cast<int>(old))) continue;
    if (!test::in_rerun()) {
      if ((old == Old::AnotherUsers || old == Old::AnotherUsersAside) && ::geteuid() != 0) continue;
      test::TempDir scratch(test::outside_domains());
      const fs::path temp = scratch.dir(std::to_string(static_cast<int>(old)));
      SCOPED_TRACE(static_cast<int>(old));
      test::rerun_alone(std::nullopt, {{"TMPDIR", temp.native()}, {kFixtureVariable, temp.native()}});
      continue;
    }
    const fs::path temp = fixture_folder();
    const fs::path place = temp / fmt::format("quorvel-{}", ::getuid());
    const auto started = process_start_time(::getpid());
    ASSERT_TRUE(started.has_value());
    const std::string gone = fmt::format("{}-{}-AbC123", kGoneOwner, *started);
    const std::string live = fmt::format("{}-{}-LivE12", ::getpid(), *started);
    const fs::path elsewhere = temp / "elsewhere";
    const fs::path others_aside = place.native() + ".gone-AbCd1234";
    OwnedFd emptying;
    switch (old) {
      case Old::Ours:
        fs::create_directories(place / gone / "inside");
        fs::create_directories(place / live / "inside");
        ::chmod((place / gone).c_str(), 0500);
        emptying = OwnedFd(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(emptying.get(), LOCK_EX | LOCK_NB), 0);
        break;
      case Old::Link:
        fs::create_directories(elsewhere / gone / "inside");
        fs::create_directory_symlink(elsewhere, place);
        break;
      case Old::AnotherUsers:
        fs::create_directories(place / gone / "inside");
        ASSERT_EQ(::chown(place.c_str(), test::kNobody, test::kNobody), 0);
        break;
      case Old::AnotherUsersAside:
        fs::create_directories(others_aside / gone / "inside");
        ASSERT_EQ(::chown(others_aside.c_str(), test::kNobody, test::kNobody), 0);
        break;
    }
    // Beside what must stay, a folder of ours moved aside by an earlier start: once it is gone, the
    // blocking pool has been there.
    const fs::path earlier = place.native() + ".gone-Earlier1";
    if (old != Old::Ours) fs::create_directories(earlier / gone);
    const auto start = [] {
      AsOrdinaryUser ordinary;
      sweep_left_run_folders();
    };
    start();
    if (old != Old::Ours) {
      EXPECT_TRUE(test::gone_within(earlier, 20s)) << earlier;
    }
    switch (old) {
      case Old::Ours: {
        EXPECT_FALSE(fs::exists(fs::symlink_status(place))) << "the start did not move the old place aside";
        const auto aside = moved_aside_in(temp);
        ASSERT_EQ(aside.size(), 1U);
        EXPECT_TRUE(fs::exists(aside.front() / live / "inside"));
        EXPECT_TRUE(fs::exists(aside.front() / gone)) << "emptied while another Quorvel held it";
        emptying.reset();
        start();
        EXPECT_TRUE(test::gone_within(aside.front(), 20s)) << aside.front();
        EXPECT_TRUE(fs::exists(place / live / "inside")) << "a live owner's run folder was not put back";
        EXPECT_EQ(entries_of(place).size(), 1U);
        break;
      }
      case Old::Link:
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(place)));
        EXPECT_TRUE(fs::exists(elsewhere / gone / "inside"));
        break;
      case Old::AnotherUsers: EXPECT_TRUE(fs::exists(place / gone / "inside")); break;
      case Old::AnotherUsersAside: EXPECT_TRUE(fs::exists(others_aside / gone / "inside")); break;
    }
  }
}

}  // namespace
}  // namespace quorvel::platform
