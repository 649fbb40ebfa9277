// Quorvel killed with SIGKILL leaves none of what its tools started running: a terminal session
// (with a grandchild that left the session by setsid) and a shell_run command still under way,
// under both backends. The program is a stand-in: this test again in a child process, which
// starts the job keeper first thing, as main does, and then calls the tools.
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/runtime.hpp"
#include "platform/job_keeper.hpp"
#include "platform/process_job.hpp"
#include "platform/process_support.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/process/run.hpp"
#include "tools/process/session.hpp"
#include "tools/process/start.hpp"

namespace quorvel::tools::process {
namespace {

using namespace std::chrono_literals;
using platform::JobBackend;

bool cgroup_available() {
  const auto& parent = platform::job_cgroup_parent();
  return parent && ::access(parent->c_str(), W_OK) == 0;
}

class ProgramDeath : public ::testing::TestWithParam<JobBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == JobBackend::Automatic && !cgroup_available()) GTEST_SKIP() << "no writable cgroup v2 here";
  }
};

TEST_P(ProgramDeath, EndsSessionsAndCommandsUnderWay) {
  if (test::in_stand_in()) {
    platform::start_job_keeper();
    platform::set_default_job_backend(GetParam());
    const auto dir = test::stand_in_folder();
    const std::string mark = test::stand_in_marker();
    common::Runtime runtime(2);
    const auto context = test::make_tool_context(PermissionProfile::FullAccess, {dir});
    auto table = std::make_shared<SessionTable>();
    const std::string session =
        "setsid sleep " + mark + " & echo $! > setsid.pid; echo $$ > session.pid; sleep " + mark;
    auto started = runtime.block_on(process_start_call(table, context, {{"command", session}, {"wait_secs", 0}}));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    const std::string command = "sleep " + mark + " & echo $! > run.pid; echo $$ > shell.pid; wait";
    boost::asio::co_spawn(runtime.executor(), shell_run_call(context, {{"command", command}}), boost::asio::detached);
    for (const char* name : {"setsid.pid", "session.pid", "run.pid", "shell.pid"}) {
      ASSERT_TRUE(test::appears_within(dir / name, 10s)) << name;
    }
    std::this_thread::sleep_for(100ms);
    std::ofstream(dir / "ready") << "ready\n";
    for (;;) std::this_thread::sleep_for(1s);
  }
  test::TempDir dir;
  const std::string mark = "1000." + std::to_string(::getpid()) + (GetParam() == JobBackend::Automatic ? "5" : "6");
  auto stand_in = test::start_stand_in(dir.path(), mark);
  const bool ready = test::appears_within(dir / "ready", 60s);
  if (!ready) stand_in.kill();
  ASSERT_TRUE(ready) << std::ifstream(dir / "output").rdbuf();
  const pid_t escaped = test::pid_in(dir / "setsid.pid");
  ASSERT_GT(escaped, 0);

  stand_in.kill();
  ASSERT_TRUE(stand_in.reap().has_value());
  for (const char* name : {"session.pid", "run.pid", "shell.pid"}) {
    EXPECT_TRUE(test::gone_within(test::pid_in(dir / name), 5s)) << name;
  }
  if (GetParam() == JobBackend::Automatic) {
    EXPECT_TRUE(test::gone_within(escaped, 5s));
  } else {
    // The documented limit of the session backend: a process that left the session survives.
    EXPECT_FALSE(platform::process_gone(escaped));
    ::kill(escaped, SIGKILL);
  }
  EXPECT_TRUE(test::marked_gone_within(mark, 1s));
}

INSTANTIATE_TEST_SUITE_P(Backends, ProgramDeath, ::testing::Values(JobBackend::Automatic, JobBackend::Session),
                         [](const auto& info) { return info.param == JobBackend::Automatic ? "Cgroup" : "Session"; });

}  // namespace
}  // namespace quorvel::tools::process
