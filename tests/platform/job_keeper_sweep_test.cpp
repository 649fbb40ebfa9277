// The start-up sweep ends only what it can prove was Quorvel's. Records are written here by hand,
// as a keeper that died with its program left them, next to real processes in the sessions they
// name: a leader that still runs has its session ended; once a leader is gone (its pid may be
// another program's now) only processes carrying the record's mark are; another user's process
// and the records of another boot are never acted on.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/job_keeper.hpp"
#include "platform/process_job.hpp"
#include "platform/proc_file.hpp"
#include "platform/process_support.hpp"
#include "platform/spawn.hpp"
#include "support/isolated_child.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A pid no process has (above the largest pid_max): the records' owner, a Quorvel that is gone.
constexpr pid_t kGoneOwner = 4194305;
// The run's mark, this test process's own: tests side by side each sweep with their own records,
// and a shared mark would let one sweep end another's marked processes.
const std::string kMark = fmt::format("0123456789abcdef{:016x}", static_cast<unsigned>(::getpid()));

std::string this_boot() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(file, id);
  return id;
}

class KeeperSweepProof : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records of this test's own: without a runtime folder the sweep reads those of the state
    // folder, $XDG_STATE_HOME/quorvel/jobs.
    fs::create_directories(records());
    for (const fs::path& folder : {dir / "state", dir / "state" / "quorvel", records()}) {
      fs::permissions(folder, fs::perms::owner_all);
    }
  }

  fs::path records() const { return dir / "state" / "quorvel" / "jobs"; }

  // A record file of the gone owner, in `boot`, holding `text`.
  fs::path write_record(const std::string& text, const std::string& boot, unsigned long long started = 777) {
    const fs::path file = records() / fmt::format("sessions-{}-{}-{}", kGoneOwner, started, boot);
    std::ofstream(file) << text;
    return file;
  }

  // `script` run by sh as the leader of a new session, with the mark in its environment or not.
  ChildProcess session_running(const std::string& script, bool marked) {
    SpawnOptions options;
    options.program = "sh";
    options.args = {"-c", script};
    options.environment = Environment::current();
    options.environment.remove(kJobMarkVariable);
    if (marked) options.environment.set(kJobMarkVariable, kMark);
    options.stdout_to = Stdio::null();
    options.stderr_to = Stdio::null();
    auto child = spawn_process(std::move(options));
    EXPECT_TRUE(child.has_value());
    return child ? std::move(*child) : ChildProcess();
  }

  // Waits until `count` processes marked `marker` run sleep itself (not sh or setpriv before
  // their exec, whose command line can read empty during it).
  void wait_for_sleeps(const std::string& marker, std::size_t count) {
    ASSERT_TRUE(test::sleeping_with_marker_within(marker, count)) << marker;
  }

  test::TempDir dir;
  test::ScopedVariable runtime_{"XDG_RUNTIME_DIR", std::nullopt};
  test::ScopedVariable state_{"XDG_STATE_HOME", (dir / "state").native()};
};

std::string marker(int n) { return fmt::format("1000.{}{}", ::getpid(), n); }

TEST_F(KeeperSweepProof, AGoneLeadersSessionLosesOnlyMarkedProcesses) {
  // Two sessions whose leaders have exited and been reaped, each leaving a process behind: one
  // of another program (no mark, as a daemon that reused the pid and called setsid would be),
  // one that carries the record's mark.
  ChildProcess foreign = session_running("sleep " + marker(1) + " & exit 0", false);
  ChildProcess ours = session_running("sleep " + marker(2) + " & exit 0", true);
  const pid_t foreign_leader = foreign.pid();
  const pid_t our_leader = ours.pid();
  ASSERT_TRUE(foreign.reap().has_value());
  ASSERT_TRUE(ours.reap().has_value());
  wait_for_sleeps(marker(1), 1);
  wait_for_sleeps(marker(2), 1);
  ASSERT_EQ(test::session_of(test::live_with_marker(marker(1)).front()), foreign_leader);

  // Garbage lines and a megabyte of them around the real ones: passed over.
  std::string garbage;
  while (garbage.size() < 1024 * 1024) garbage += "+ x y\n- \n\xff\xfe junk +\n+ 12\n";
  const fs::path record = write_record(
      fmt::format("mark {}\n{}+ {} 1\n+ {} 1\n{}", kMark, garbage, foreign_leader, our_leader, garbage), this_boot());
  sweep_left_jobs();
  EXPECT_TRUE(test::marked_gone_within(marker(2), 5s));
  EXPECT_TRUE(test::all_untouched(marker(1), 1)) << "another program's process was killed";
  EXPECT_FALSE(fs::exists(record));
  for (const pid_t pid : test::live_with_marker(marker(1))) ::kill(pid, SIGKILL);
}

TEST_F(KeeperSweepProof, ALiveLeadersSessionEndsButNotAnotherUsersProcess) {
  // The recorded leader still runs (pid and start time agree): its session is Quorvel's, except a
  // process in it that belongs to another user.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups sleep " + marker(4);
  ChildProcess leader = session_running(nobody + " & exec sleep " + marker(3), false);
  wait_for_sleeps(marker(3), 1);
  wait_for_sleeps(marker(4), 1);
  const auto started = process_start_time(leader.pid());
  ASSERT_TRUE(started.has_value());
  write_record(fmt::format("mark {}\n+ {} {}\n", kMark, leader.pid(), *started), this_boot());
  sweep_left_jobs();
  EXPECT_TRUE(test::marked_gone_within(marker(3), 5s));
  EXPECT_TRUE(test::all_untouched(marker(4), 1)) << "another user's process was killed";
  for (const pid_t pid : test::live_with_marker(marker(4))) ::kill(pid, SIGKILL);
}

TEST_F(KeeperSweepProof, RecordsOfAnotherBootOrNoneAreDroppedUnread) {
  // The same live session, recorded in another boot or by a keeper that named no boot: pids and
  // start times of another boot prove nothing, so the session runs on and the records go.
  ChildProcess leader = session_running("exec sleep " + marker(5), true);
  wait_for_sleeps(marker(5), 1);
  const auto started = process_start_time(leader.pid());
  ASSERT_TRUE(started.has_value());
  const std::string text = fmt::format("mark {}\n+ {} {}\n", kMark, leader.pid(), *started);
  const fs::path other_boot = write_record(text, "00000000-0000-0000-0000-000000000000");
  const fs::path no_boot = records() / fmt::format("sessions-{}-{}", kGoneOwner, 778);
  std::ofstream(no_boot) << text;
  sweep_left_jobs();
  EXPECT_TRUE(test::all_untouched(marker(5), 1));
  EXPECT_FALSE(fs::exists(other_boot));
  EXPECT_FALSE(fs::exists(no_boot));
  leader.kill();
}

TEST_F(KeeperSweepProof, AMarkedProcessThatKeepsExecingIsEnded) {
  // While a process execs, its environment reads empty for a moment. A marked process that execs
  // itself over and over is caught in one of those moments now and then: it must be ended all the
  // same, try after try.
  const std::string loop = R"(export AGAIN='exec sh -c "$AGAIN"'; exec sh -c "$AGAIN")";
  for (int attempt = 0; attempt < 20; ++attempt) {
    ChildProcess looping = session_running(loop, true);
    // From sh on it carries the mark; before its first exec it is a copy of this process.
    ASSERT_TRUE(test::runs_within(looping.pid(), "sh"));
    write_record(fmt::format("mark {}\n", kMark), this_boot());
    sweep_left_jobs();
    EXPECT_FALSE(test::untouched(looping.pid())) << "attempt " << attempt << ": the marked process was not ended";
    looping.kill();
    ASSERT_TRUE(looping.reap().has_value());
  }
}

TEST_F(KeeperSweepProof, ProcessesThatNeverShowAnEndOfCodeCostTheSweepNoWait) {
  // A program that maps no executable segment of its own shows an end of code of 0 for its whole
  // life, as a process in the middle of an exec does, and with an empty environment it reads empty
  // for ever. Eight of them, none Quorvel's, beside a marked process, which makes a second round:
  // neither round waits for them, and none of them is touched.
  const auto program = test::write_codeless_program(dir.path());
  if (!program) GTEST_SKIP() << "no program without code of its own for this architecture";
  std::vector<ChildProcess> codeless;
  for (int i = 0; i < 8; ++i) {
    SpawnOptions options;
    options.program = program->native();
    options.stdout_to = Stdio::null();
    options.stderr_to = Stdio::null();
    auto child = spawn_process(std::move(options));
    ASSERT_TRUE(child.has_value());
    codeless.push_back(std::move(*child));
  }
  for (const ChildProcess& child : codeless) ASSERT_TRUE(test::runs_within(child.pid(), "codeless"));
  ChildProcess marked = session_running("exec sleep " + marker(9), true);
  wait_for_sleeps(marker(9), 1);
  write_record(fmt::format("mark {}\n", kMark), this_boot());

  const auto started = std::chrono::steady_clock::now();
  sweep_left_jobs();
  const auto took = std::chrono::steady_clock::now() - started;
  // Each round may wait about a second in all for execs; waiting for these would take 8 s a round.
  EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_TRUE(test::marked_gone_within(marker(9), 5s));
  for (const ChildProcess& child : codeless) EXPECT_TRUE(test::untouched(child.pid())) << "a codeless process was killed";
  for (ChildProcess& child : codeless) child.kill();
}

// Where the keeper writes its record, as main starts it (first thing, in a process of its own):
// in the login manager's runtime folder below /run, and otherwise in the state folder, never in a
// runtime folder below /tmp nor in the temporary folder, which every domain may write.
struct RecordPlace {
  const char* name;
  const char* runtime;  // "run": a private folder below /run; "tmp": one below /tmp; "": none
};

void PrintTo(const RecordPlace& row, std::ostream* out) { *out << row.name; }

class KeeperRecordPlace : public ::testing::TestWithParam<RecordPlace> {};

constexpr const char* kPlaceFixture = "QUORVEL_TEST_RECORD_PLACE";

TEST_P(KeeperRecordPlace, TheKeeperRecordsWhereNoDomainMayWrite) {
  const RecordPlace& row = GetParam();
  if (!test::in_rerun()) {
    test::TempDir fixture;
    std::optional<test::TempDir> run_folder;
    fs::path runtime;
    if (row.runtime == std::string("run")) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder below /run";
      run_folder.emplace("/run");
      runtime = run_folder->path();
    } else if (row.runtime == std::string("tmp")) {
      runtime = fixture / "runtime";
    }
    if (!runtime.empty()) {
      fs::create_directories(runtime);
      fs::permissions(runtime, fs::perms::owner_all);
    }
    fs::create_directories(fixture / "tmp");
    test::rerun_alone(std::nullopt, {{kPlaceFixture, fixture.path().native()},
                                     {"XDG_RUNTIME_DIR", runtime.native()},
                                     {"XDG_STATE_HOME", (fixture / "state").native()},
                                     {"TMPDIR", (fixture / "tmp").native()}});
    return;
  }
  // As main: the keeper first, before any thread.
  if (std::getenv("XDG_RUNTIME_DIR")[0] == '\0') ::unsetenv("XDG_RUNTIME_DIR");
  start_job_keeper();
  ASSERT_GT(job_keeper_pid(), 0);
  const fs::path fixture = std::getenv(kPlaceFixture);
  const std::string jobs = fmt::format("quorvel-jobs-{}", ::getuid());
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path records =
      row.runtime == std::string("run") ? fs::path(runtime) / jobs : fixture / "state" / "quorvel" / "jobs";

  set_default_job_backend(JobBackend::Session);
  SpawnOptions options;
  options.program = "sleep";
  options.args = {"60"};
  options.stdout_to = Stdio::null();
  options.stderr_to = Stdio::null();
  auto child = spawn_process(std::move(options), contain_process());
  ASSERT_TRUE(child.has_value());
  const std::string line = fmt::format("+ {} ", child->pid());
  const auto recorded = [&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(records, error)) {
      if (read_proc_file(entry.path().native()).value_or("").find(line) != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 300 && !recorded(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(recorded()) << "no record names the session in " << records;
  EXPECT_FALSE(fs::exists(fixture / "tmp" / jobs)) << "a record folder in the temporary folder";
  if (row.runtime == std::string("tmp")) {
    EXPECT_FALSE(fs::exists(fs::path(runtime) / jobs));
  }
  child->kill();
}

INSTANTIATE_TEST_SUITE_P(Places, KeeperRecordPlace,
                         ::testing::Values(RecordPlace{"PrivateRuntimeFolder", "run"},
                                           RecordPlace{"RuntimeFolderBelowTmp", "tmp"},
                                           RecordPlace{"NoRuntimeFolder", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A real run: the keeper records a session job, then program and keeper die together, and the
// next start's sweep ends what the job left, whatever its leader's script did: the leader still
// runs, or it has exited and left a child behind, or that child called setsid and is in a session
// of its own. Every child carries the run's mark.
struct LeftBehind {
  const char* name;
  const char* script;  // MARK stands for the stand-in's marker
  int number;          // of the marker
  // The next start has a private runtime folder, where the killed one had none.
  bool next_start_has_runtime = false;
};

void PrintTo(const LeftBehind& row, std::ostream* out) { *out << row.name; }

class KeeperSweepLeftBehind : public ::testing::TestWithParam<LeftBehind> {};

TEST_P(KeeperSweepLeftBehind, TheNextStartEndsWhatAKilledKeeperRecorded) {
  const LeftBehind& row = GetParam();
  if (test::in_stand_in()) {
    start_job_keeper();
    set_default_job_backend(JobBackend::Session);
    std::string script = row.script;
    script.replace(script.find("MARK"), 4, test::stand_in_marker());
    SpawnOptions options;
    options.program = "sh";
    options.args = {"-c", script};
    options.environment = Environment::current();
    options.stdout_to = Stdio::null();
    options.stderr_to = Stdio::null();
    auto child = spawn_process(std::move(options), contain_process());
    ASSERT_TRUE(child.has_value());
    test::ready_once_recorded(child->pid());
  }
  test::TempDir dir;
  std::optional<test::TempDir> runtime;
  if (row.next_start_has_runtime) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder below /run";
    runtime.emplace("/run");
    fs::permissions(runtime->path(), fs::perms::owner_all);
  }
  test::expect_sweep_ends_what_a_killed_keeper_recorded(dir.path(), marker(row.number),
                                                         runtime ? runtime->path() : fs::path());
}

INSTANTIATE_TEST_SUITE_P(Leaders, KeeperSweepLeftBehind,
                         ::testing::Values(LeftBehind{"LeaderRuns", "exec sleep MARK", 6},
                                           LeftBehind{"LeaderGone", "sleep MARK & exit 0", 7},
                                           LeftBehind{"ChildInASessionOfItsOwn", "setsid sleep MARK & exit 0", 8},
                                           LeftBehind{"NextStartWithAPrivateRuntimeFolder", "exec sleep MARK", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A rewrite the keeper did not finish (`.new`) goes with its gone keeper; a live keeper's stays.
TEST_F(KeeperSweepProof, AGoneKeepersUnfinishedRewriteIsRemoved) {
  const fs::path gone = write_record("mark x\n", this_boot()).native() + ".new";
  std::ofstream(gone) << "mark x\n";
  const auto started = process_start_time(::getpid());
  ASSERT_TRUE(started.has_value());
  const fs::path own = records() / fmt::format("sessions-{}-{}-{}.new", ::getpid(), *started, this_boot());
  std::ofstream(own) << "mark y\n";
  sweep_left_jobs();
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(own));
}

}  // namespace
}  // namespace quorvel::platform
