// The live folders of a session: the leader's and its members', and nothing (count it as outside)
// when the leader is gone or a folder cannot be read.
#include "tools/process/session_folders.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process_support.hpp"
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace quorvel::tools::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

platform::ChildProcess leader_running(const std::string& script, const fs::path& folder) {
  platform::SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", script};
  options.environment = platform::Environment::current();
  options.cwd = folder;
  options.stdout_to = platform::Stdio::null();
  options.stderr_to = platform::Stdio::null();
  auto child = platform::spawn_process(std::move(options));
  EXPECT_TRUE(child.has_value());
  return child ? std::move(*child) : platform::ChildProcess();
}

// Names the leader to a run of the test as another user.
constexpr const char* kLeaderVariable = "QUORVEL_TEST_SESSION_LEADER";

TEST(SessionFolders, TheLeadersAndItsMembersOrNothing) {
  // The run as another user: its look at the session gives nothing.
  if (const char* leader = std::getenv(kLeaderVariable)) {
    EXPECT_FALSE(session_folders(static_cast<pid_t>(std::stol(leader))).has_value());
    return;
  }
  test::TempDir dir;
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  const std::string mark = "1000." + std::to_string(::getpid()) + "9";
  // The leader stays in a, a member of its session moves to b.
  auto leader = leader_running("(cd ../b && exec sleep " + mark + ") & exec sleep " + mark, dir / "a");
  for (int i = 0; i < 500 && test::live_with_marker(mark).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(test::live_with_marker(mark).size(), 2u);
  const auto folders = session_folders(leader.pid());
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(*folders, (std::vector<fs::path>{dir / "a", dir / "b"}));

  // A folder that cannot be read: another user's look at the session gives nothing.
  if (::geteuid() == 0) {
    const auto look =
        test::run_current_test_again({{kLeaderVariable, std::to_string(leader.pid())}}, {}, test::kNobody);
    EXPECT_TRUE(look.passed()) << look.output;
  }

  // A process that leads no session, and a leader that has exited (not yet reaped, then reaped).
  pid_t member = 0;
  for (const pid_t pid : test::live_with_marker(mark)) {
    if (pid != leader.pid()) member = pid;
  }
  EXPECT_FALSE(session_folders(member).has_value());
  leader.kill();
  EXPECT_TRUE(test::gone_within(leader.pid()));
  EXPECT_FALSE(session_folders(leader.pid()).has_value());
  ASSERT_TRUE(leader.reap().has_value());
  EXPECT_FALSE(session_folders(leader.pid()).has_value());
  for (const pid_t pid : test::live_with_marker(mark)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace quorvel::tools::process
