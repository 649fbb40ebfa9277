#include "platform/process_job.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_support.hpp"
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The cgroup backend needs a writable cgroup v2 folder; the session backend works everywhere.
bool cgroup_available() {
  const auto& parent = job_cgroup_parent();
  return parent && ::access(parent->c_str(), W_OK) == 0;
}

struct Started {
  ChildProcess child;
  pid_t background = 0;
};

// Starts `script` in a new job of `backend`; the script prints a pid on its first line.
Started start(JobBackend backend, const std::string& script) {
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", script};
  options.environment = Environment::current();
  auto child = spawn_process(std::move(options), contain_process(backend));
  EXPECT_TRUE(child.has_value());
  Started started{std::move(*child)};
  const int out = started.child.take_stdout();
  started.background = std::stoi("0" + test::read_line(out));
  ::close(out);
  return started;
}

class Containment : public ::testing::TestWithParam<JobBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == JobBackend::Automatic && !cgroup_available()) GTEST_SKIP() << "no writable cgroup v2 here";
  }
};

TEST_P(Containment, UsesTheBackendAskedFor) {
  auto job = contain_process(GetParam());
  EXPECT_EQ(job.uses_cgroup(), GetParam() == JobBackend::Automatic);
}

TEST_P(Containment, ClosingEndsABackgroundChildOfAnExitedCommand) {
  // The command starts its background child and exits at once: the child joined the job before
  // the shell ran, so the fast fork cannot escape.
  auto started = start(GetParam(), "sleep 100 & echo $!");
  ASSERT_GT(started.background, 0);
  ASSERT_TRUE(test::gone_within(started.child.pid()));
  EXPECT_TRUE(started.child.has_exited());
  EXPECT_FALSE(process_gone(started.background));
  started.child.close_job();
  EXPECT_TRUE(test::gone_within(started.background));
  EXPECT_EQ(started.child.reap()->shown_code(), 0);
}

TEST_P(Containment, ASetsidGrandchildIsEndedOnlyByTheCgroupBackend) {
  auto started = start(GetParam(), "setsid sleep 100 & echo $!; wait");
  ASSERT_GT(started.background, 0);
  // Wait until the grandchild is in a session of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (test::session_of(started.background) != started.background && std::chrono::steady_clock::now() < deadline) {
    ::usleep(1000);
  }
  ASSERT_EQ(test::session_of(started.background), started.background);
  started.child.close_job();
  if (GetParam() == JobBackend::Automatic) {
    EXPECT_TRUE(test::gone_within(started.background));
  } else {
    // The documented limit of the session backend: a process that left the session survives.
    EXPECT_FALSE(test::gone_within(started.background, std::chrono::milliseconds(200)));
    ::kill(started.background, SIGKILL);
  }
  EXPECT_TRUE(test::gone_within(started.child.pid()));
}

TEST_P(Containment, CloseAllJobsLeavesNoChildOfAnyJob) {
  std::vector<Started> all;
  for (int i = 0; i < 3; ++i) all.push_back(start(GetParam(), "sleep 100 & echo $!; wait"));
  EXPECT_GE(open_job_count(), 3u);
  close_all_jobs();
  EXPECT_EQ(open_job_count(), 0u);
  // The program is quitting now: a start after the close fails and leaves nothing.
  SpawnOptions late;
  late.program = "sh";
  late.args = {"-c", "sleep 100"};
  auto refused = spawn_process(std::move(late), contain_process(GetParam()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.text(), "Quorvel is quitting: no new program is started");
  EXPECT_EQ(open_job_count(), 0u);
  allow_jobs_again_for_testing();
  for (auto& started : all) {
    EXPECT_TRUE(test::gone_within(started.background));
    EXPECT_TRUE(test::gone_within(started.child.pid()));
  }
}

TEST_P(Containment, StartsUnderWayWhenTheProgramQuitsLeaveNothing) {
  // Starts race the close from four threads: each child either was placed before the close and
  // is ended by it, or its start fails; none runs on after it.
  std::vector<std::vector<ChildProcess>> started(4);
  std::vector<std::thread> starters;
  for (auto& mine : started) {
    starters.emplace_back([&mine, backend = GetParam()] {
      for (;;) {
        SpawnOptions options;
        options.program = "sleep";
        options.args = {"100"};
        options.stdout_to = Stdio::null();
        options.stderr_to = Stdio::null();
        auto child = spawn_process(std::move(options), contain_process(backend));
        if (!child) break;
        mine.push_back(std::move(*child));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  close_all_jobs();
  for (auto& thread : starters) thread.join();
  std::size_t count = 0;
  for (auto& mine : started) {
    for (auto& child : mine) {
      EXPECT_TRUE(test::gone_within(child.pid())) << child.pid();
      ++count;
    }
  }
  EXPECT_GT(count, 0u);
  allow_jobs_again_for_testing();
}

INSTANTIATE_TEST_SUITE_P(Backends, Containment, ::testing::Values(JobBackend::Automatic, JobBackend::Session),
                         [](const auto& info) { return info.param == JobBackend::Automatic ? "Cgroup" : "Session"; });

TEST(Containment, StaleFoldersOfDeadOwnersAreRemoved) {
  if (!cgroup_available()) GTEST_SKIP() << "no writable cgroup v2 here";
  const fs::path parent = *job_cgroup_parent();
  // A pid above the kernel's maximum never runs; our own pid with our start time is live.
  const fs::path stale = parent / job_folder_name(4194305, 1, 1);
  const fs::path reused = parent / job_folder_name(::getpid(), 1, 1);
  const fs::path live = parent / job_folder_name(::getpid(), *process_start_time(::getpid()), 999999);
  for (const auto& folder : {stale, reused, live}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  remove_stale_jobs(parent);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_TRUE(fs::exists(live));
  ::rmdir(live.c_str());
}

// A process's arguments and environment as its program got them. While it execs both read empty
// for a moment, so a process that execs itself over and over is caught empty now and then by a
// plain read; read_process_strings must never answer empty for it. One started with an empty
// environment answers empty (not "unreadable") at once, also one whose end of code shows 0 for its
// whole life (as it does during an exec), and a gone one gives no answer.
struct StringsRow {
  const char* name;
  std::vector<std::string> command;  // "codeless": the program of test::write_codeless_program
  bool environment;  // SEEN=here, or no environment at all
  ProcessStrings which;
  const char* comm;   // what the process runs once started
  const char* holds;  // what every answer holds; empty: every answer is empty
};

void PrintTo(const StringsRow& row, std::ostream* out) { *out << row.name; }

class ReadProcessStrings : public ::testing::TestWithParam<StringsRow> {};

constexpr const char* kExecLoop = R"(export AGAIN='exec sh -c "$AGAIN"'; exec sh -c "$AGAIN")";

TEST_P(ReadProcessStrings, AnswersWhatTheProgramGotNeverAnExecsEmptiness) {
  const StringsRow& row = GetParam();
  test::TempDir dir;
  SpawnOptions options;
  options.program = row.command.front();
  if (options.program == "codeless") {
    const auto program = test::write_codeless_program(dir.path());
    if (!program) GTEST_SKIP() << "no program without code of its own for this architecture";
    options.program = program->native();
  }
  options.args.assign(row.command.begin() + 1, row.command.end());
  if (row.environment) options.environment.set("SEEN", "here");
  options.stdout_to = Stdio::null();
  options.stderr_to = Stdio::null();
  auto child = spawn_process(std::move(options));
  ASSERT_TRUE(child.has_value());
  // Before its exec the child is a copy of this process, with this process's strings.
  ASSERT_TRUE(test::runs_within(child->pid(), row.comm));
  const std::string holds = std::string(row.holds) + '\0';
  for (int read = 0; read < 2000; ++read) {
    const auto started = std::chrono::steady_clock::now();
    const auto text = read_process_strings(child->pid(), row.which, 64 * 1024, started + 5s);
    ASSERT_TRUE(text.has_value()) << "read " << read;
    // An empty answer takes a few looks a few microseconds apart, never a wait for the deadline.
    ASSERT_LT(std::chrono::steady_clock::now() - started, 2s) << "read " << read;
    if (holds.size() == 1) {
      ASSERT_EQ(*text, "") << "read " << read;
    } else {
      ASSERT_NE((std::string(1, '\0') + *text).find('\0' + holds), std::string::npos)
          << "read " << read << ": " << *text;
    }
  }
  child->kill();
  EXPECT_TRUE(child->reap().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Processes, ReadProcessStrings,
    ::testing::Values(
        StringsRow{
            "ExecLoopEnvironment", {"/bin/sh", "-c", kExecLoop}, true, ProcessStrings::environment, "sh", "SEEN=here"},
        StringsRow{"ExecLoopArguments", {"/bin/sh", "-c", kExecLoop}, true, ProcessStrings::arguments, "sh", "-c"},
        StringsRow{"NoEnvironment", {"/bin/sleep", "1000"}, false, ProcessStrings::environment, "sleep", ""},
        StringsRow{"NoCodeNoEnvironment", {"codeless"}, false, ProcessStrings::environment, "codeless", ""}),

    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadProcessStrings, AGoneProcessGivesNoAnswer) {
  // A pid above the kernel's maximum never runs.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  EXPECT_FALSE(read_process_strings(4194305, ProcessStrings::environment, 4096, deadline).has_value());
  EXPECT_FALSE(read_process_strings(4194305, ProcessStrings::arguments, 4096, deadline).has_value());
}

}  // namespace
}  // namespace quorvel::platform
