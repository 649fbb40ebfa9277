// The private temporary folder never outlives its run: it goes when the run ends, when the
// program quits with runs still open, and, for what a killed Quorvel left, at the next start;
// whatever a program of the run did to its rights (chmod 000 on a folder of its own, or on the
// run folder itself). These tests run as root on CI, and root's file capabilities pass any mode:
// the removals that must get through taken rights run in this thread with those capabilities
// dropped (capabilities are the thread's own), so they meet the modes as an ordinary user would.
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/containment.hpp"
#include "platform/process_job.hpp"
#include "platform/process_support.hpp"
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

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

bool gone_within(const fs::path& folder, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code error;
  while (fs::symlink_status(folder, error).type() != fs::file_type::not_found) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RunFolder, LiesBelowTheUsersFolderOfRunsWhichNobodyElseEnters) {
  test::TempDir dir(test::outside_domains());
  auto [child, folder] = start_run(dir.path(), "true");
  ASSERT_TRUE(child.reap().has_value());
  const fs::path parent = run_folders_parent();
  EXPECT_EQ(folder.parent_path(), parent);
  EXPECT_EQ(parent.filename(), fmt::format("quorvel-{}", ::getuid()));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(parent)));
  EXPECT_EQ(fs::status(parent).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(RunFolder, GoesWhenTheRunEndsWhateverItsProgramDidToItsRights) {
  test::TempDir dir(test::outside_domains());
  auto [child, folder] = start_run(dir.path(), kTakeRights);
  ASSERT_FALSE(folder.empty());
  const auto status = child.reap();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->code, 0) << "the program could not take its rights";
  // The job is closed and the folder's removal queued once the child object goes.
  child = ChildProcess();
  EXPECT_TRUE(gone_within(folder, 10s)) << folder;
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

TEST(RunFolder, TheNextStartRemovesOnlyWhatGoneQuorvelsLeft) {
  const std::string marker = fmt::format("1000.{}7", ::getpid());
  if (test::in_stand_in()) {
    // The Quorvel that will be killed: a run that took its rights and still runs.
    const fs::path root = test::stand_in_folder();
    auto [child, folder] = start_run(root, std::string(kTakeRights) + " && exec sleep " + test::stand_in_marker());
    std::ofstream(root / "folder") << folder.native();
    for (int i = 0; i < 500 && test::live_with_marker(test::stand_in_marker()).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::ofstream(root / "ready") << "ready\n";
    for (;;) std::this_thread::sleep_for(1s);
  }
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

  // Beside it: a folder of a live Quorvel (this test, its pid and start time), one whose owner
  // is gone, one named another way, and a run of this process's own.
  const fs::path parent = run_folders_parent();
  const auto started = process_start_time(::getpid());
  ASSERT_TRUE(started.has_value());
  const fs::path live = parent / fmt::format("{}-{}-live", ::getpid(), *started);
  const fs::path gone = parent / fmt::format("{}-{}-gone", kGoneOwner, *started);
  const fs::path other = parent / fmt::format("not-a-run-{}", ::getpid());
  for (const fs::path& folder : {live, gone, other}) fs::create_directories(folder / "inside");
  auto [own, own_folder] = start_run(dir.path(), "exec sleep 60");
  {
    AsOrdinaryUser ordinary;
    sweep_left_run_folders();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(live / "inside"));
  EXPECT_TRUE(fs::exists(other / "inside"));
  EXPECT_TRUE(fs::exists(own_folder));
  std::error_code ignored;
  for (const fs::path& folder : {live, other}) fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace quorvel::platform
