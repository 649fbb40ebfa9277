// The end after a signal is bounded even when closing the jobs cannot finish: a start that holds
// its job (its child stuck before exec) would hold close_all_jobs() for ever. The program is a
// stand-in: this test again in a child process, which starts the job keeper first thing, as main
// does, holds one job the way such a start does, and ends at the signal's limit as main does.
#include "desktop/end_signals.hpp"

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/job_keeper.hpp"
#include "platform/process_job.hpp"
#include "platform/process_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 300ms;
constexpr auto kCloseLimit = 700ms;

TEST(EndAfterASignal, AClosingThatCannotFinishDoesNotHoldTheEnd) {
  const std::string mark = "1000." + std::to_string(::getpid()) + "7";
  if (test::in_stand_in()) {
    platform::start_job_keeper();
    // A start that has forked its child and waits for its exec: the job stays held by it (the
    // spawner's own begin_start), so closing this job waits for ever.
    platform::ProcessJob job = platform::contain_process(platform::JobBackend::Session);
    auto place = job.begin_start();
    ASSERT_TRUE(place.has_value());
    const std::string marker = test::stand_in_marker();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setsid();
      const std::string script = "sleep " + marker + " & exec sleep " + marker;
      ::execlp("sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    job.child_forked(child, false);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto commands = make_command_queue();
    commands->close();  // no controller: nothing else ends the loop
    EndSignals ending(
        commands, {},
        [] {
          // What main's end does first: close every job (this one never closes).
          platform::close_all_jobs();
          ::_exit(3);
        },
        kLimit, kCloseLimit);
    std::ofstream(test::stand_in_folder() / "ready") << "ready\n";
    g_main_loop_run(loop);
    FAIL() << "the loop ended";
  }
  test::TempDir dir;
  auto stand_in = test::start_stand_in(dir.path(), mark);
  bool ready = test::appears_within(dir / "ready", 60s);
  for (int i = 0; ready && i < 1000 && test::live_with_marker(mark).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ready = ready && test::live_with_marker(mark).size() == 2;
  if (!ready) stand_in.kill();
  ASSERT_TRUE(ready) << std::ifstream(dir / "output").rdbuf();

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(stand_in.pid()), SIGTERM), 0);
  const bool ended = test::gone_within(static_cast<pid_t>(stand_in.pid()), 10s);
  const auto took = Clock::now() - signalled;
  if (!ended) stand_in.kill();
  ASSERT_TRUE(ended) << "the end after the signal was held";
  // The watchdog ended it, not the closing (whose own _exit code is 3), and said so in its status.
  const auto status = stand_in.reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, kEndWatchdogStatus);
  EXPECT_GE(took, kLimit + kCloseLimit - 50ms);
  // The keeper saw its program end and ended the job's tree.
  EXPECT_TRUE(test::marked_gone_within(mark, 5s));
}

}  // namespace
}  // namespace quorvel::desktop
