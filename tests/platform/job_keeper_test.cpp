// The job keeper: a program killed with SIGKILL leaves nothing running, under both backends, and
// what an earlier program left is swept at the next start. The program is a stand-in: this test
// again in a child process, which starts the keeper first thing, as main does.
#include "platform/job_keeper.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_job.hpp"
#include "platform/process_support.hpp"
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Many jobs at once: the keeper's end must stay bounded.
constexpr int kJobs = 1000;

bool cgroup_available() {
  const auto& parent = job_cgroup_parent();
  return parent && ::access(parent->c_str(), W_OK) == 0;
}

SpawnOptions marked_sleep(const std::string& marker) {
  SpawnOptions options;
  options.program = "sleep";
  options.args = {marker};
  options.environment = Environment::current();
  options.stdout_to = Stdio::null();
  options.stderr_to = Stdio::null();
  return options;
}

// The job folders of `owner` still below the cgroup parent.
std::size_t job_folders_of(pid_t owner) {
  std::size_t count = 0;
  const std::string prefix = "quorvel-job-" + std::to_string(owner) + "-";
  for (const auto& entry : fs::directory_iterator(*job_cgroup_parent())) {
    if (entry.path().filename().native().starts_with(prefix)) ++count;
  }
  return count;
}

class KeeperEnds : public ::testing::TestWithParam<JobBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == JobBackend::Automatic && !cgroup_available()) GTEST_SKIP() << "no writable cgroup v2 here";
  }
  // A marker unique to this run and backend: sleep takes it as its number of seconds.
  static std::string marker() {
    return "1000." + std::to_string(::getpid()) + (GetParam() == JobBackend::Automatic ? "1" : "2");
  }
};

TEST_P(KeeperEnds, EveryJobOfAKilledProgramAlsoOneThatForksFast) {
  if (test::in_stand_in()) {
    start_job_keeper();
    ASSERT_GT(job_keeper_pid(), 0);
    set_default_job_backend(GetParam());
    const std::string mark = test::stand_in_marker();
    std::vector<ChildProcess> children;
    for (int i = 0; i < kJobs; ++i) {
      auto child = spawn_process(marked_sleep(mark), contain_process());
      ASSERT_TRUE(child.has_value());
      children.push_back(std::move(*child));
    }
    // One job forks as fast as it can while the program dies.
    SpawnOptions forker = marked_sleep(mark);
    forker.program = "sh";
    forker.args = {"-c", "while :; do sleep " + mark + " & done", "sh", mark};
    auto forking = spawn_process(std::move(forker), contain_process());
    ASSERT_TRUE(forking.has_value());
    std::this_thread::sleep_for(200ms);
    std::ofstream(test::stand_in_folder() / "ready") << "ready\n";
    for (;;) std::this_thread::sleep_for(1s);
  }
  test::TempDir dir;
  const std::string mark = marker();
  auto stand_in = test::start_stand_in(dir.path(), mark);
  ASSERT_GT(stand_in.pid(), 0);
  const bool ready = test::appears_within(dir / "ready", 120s);
  if (!ready) stand_in.kill();
  ASSERT_TRUE(ready) << std::ifstream(dir / "output").rdbuf();
  EXPECT_GT(test::live_with_marker(mark).size(), static_cast<std::size_t>(kJobs));

  stand_in.kill();
  ASSERT_TRUE(stand_in.reap().has_value());
  // The keeper ends them within moments; the bound matters only to a failing run, and a loaded
  // machine (a forker taking a core, the suite running beside) can take seconds to schedule it.
  EXPECT_TRUE(test::marked_gone_within(mark, 60s)) << test::live_with_marker(mark).size() << " left";
  if (GetParam() == JobBackend::Automatic) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (job_folders_of(stand_in.pid()) > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(job_folders_of(stand_in.pid()), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, KeeperEnds, ::testing::Values(JobBackend::Automatic, JobBackend::Session),
                         [](const auto& info) { return info.param == JobBackend::Automatic ? "Cgroup" : "Session"; });

}  // namespace
}  // namespace quorvel::platform
