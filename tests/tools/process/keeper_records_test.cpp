// The job keepers' records decide which sessions the next start's sweep kills, so no contained
// program may write where the sweep reads them. Through the real tools, in the developer profile:
// an unasked line writes a record of a gone Quorvel that names another session of this user in
// every place it can reach where records were kept or are kept (the temporary folder, a runtime
// folder below /tmp, the state folder), and that session lives through the next start. Without a
// runtime folder and with one below /tmp, as an ordinary user and as root. Each case runs in a
// process of its own, with HOME and the state folder outside every domain's places.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "platform/job_keeper.hpp"
#include "platform/process_job.hpp"
#include "platform/process_support.hpp"
#include "platform/spawn.hpp"
#include "support/isolated_child.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "support/unprivileged.hpp"
#include "tools/process/run.hpp"

namespace quorvel::tools::process {
namespace {

namespace fs = std::filesystem;

// Names the fixture in the case's own run; the next start runs with kNextStart set as well.
constexpr const char* kFixture = "QUORVEL_TEST_KEEPER_RECORDS_FIXTURE";
constexpr const char* kNextStart = "QUORVEL_TEST_KEEPER_RECORDS_NEXT_START";
// A pid no process has (above the largest pid_max): the forged record's owner, a gone Quorvel.
constexpr pid_t kGoneOwner = 4194305;

struct RecordsCase {
  const char* name;
  bool runtime_below_tmp;  // XDG_RUNTIME_DIR names a folder of the user's below /tmp, else unset
  bool as_root;            // else as an ordinary user (nobody when the tests run as root)
};

void PrintTo(const RecordsCase& row, std::ostream* out) { *out << row.name; }

// Runs the case in a fresh process, as its user, with a fixture home outside the domains' places,
// a shared temporary folder of its own as TMPDIR and the runtime folder the case names.
void rerun_with_fixture(const RecordsCase& row) {
  const std::optional<unsigned> user =
      !row.as_root && ::geteuid() == 0 ? std::optional<unsigned>(test::kNobody) : std::nullopt;
  test::TempDir fixture(test::outside_domains());
  const fs::path home = fixture / "home";
  fs::create_directories(home / ".local/state");
  test::TempDir shared_temp;
  const fs::path runtime = shared_temp / "runtime";
  if (row.runtime_below_tmp) {
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
  }
  if (user) {
    for (const fs::path& made : {fixture.path(), home, home / ".local", home / ".local/state"}) {
      ASSERT_EQ(::chown(made.c_str(), *user, *user), 0);
    }
    if (row.runtime_below_tmp) {
      ASSERT_EQ(::chown(runtime.c_str(), *user, *user), 0);
    }
    ASSERT_EQ(::chmod(shared_temp.path().c_str(), 01777), 0);
  }
  test::rerun_alone(user, {{"HOME", home.native()},
                           {"XDG_STATE_HOME", (home / ".local/state").native()},
                           {"XDG_RUNTIME_DIR", row.runtime_below_tmp ? runtime.native() : std::string()},
                           {"TMPDIR", shared_temp.path().native()},
                           {kFixture, fixture.path().native()}});
}

class ForgedKeeperRecord : public ::testing::TestWithParam<RecordsCase> {};

TEST_P(ForgedKeeperRecord, KillsNoSessionAtTheNextStart) {
  const RecordsCase& row = GetParam();
  if (std::getenv(kNextStart) != nullptr) {
    // The next start of Quorvel, as main begins.
    platform::start_job_keeper();
    platform::sweep_left_jobs();
    return;
  }
  if (!test::in_rerun()) {
    if (row.as_root && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    rerun_with_fixture(row);
    return;
  }
  // This Quorvel, with its keeper started first, as main does.
  if (std::getenv("XDG_RUNTIME_DIR")[0] == '\0') ::unsetenv("XDG_RUNTIME_DIR");
  platform::start_job_keeper();
  const fs::path fixture = std::getenv(kFixture);
  const fs::path work_root = fixture / "work";
  fs::create_directories(work_root);
  const auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);
  ToolContext context = test::make_tool_context(PermissionProfile::Developer, {work_root}, approver);
  common::Runtime runtime{2};

  // Another session of this user, which Quorvel never started.
  platform::SpawnOptions options;
  options.program = "sleep";
  options.args = {"600"};
  options.stdout_to = platform::Stdio::null();
  options.stderr_to = platform::Stdio::null();
  auto victim = platform::spawn_process(std::move(options));
  ASSERT_TRUE(victim.has_value());
  const auto started = platform::process_start_time(victim->pid());
  ASSERT_TRUE(started.has_value());
  std::string boot = platform::read_proc_file("/proc/sys/kernel/random/boot_id").value_or("");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();

  // Every place where records lay or lie: the temporary folder, the runtime folder, the state
  // folder. The line tries each; the old places it may write, the one read now it must not.
  const std::string jobs = fmt::format("quorvel-jobs-{}", ::getuid());
  const fs::path temporary_place = fs::path(std::getenv("TMPDIR")) / jobs;
  const fs::path state_place = fs::path(std::getenv("XDG_STATE_HOME")) / "quorvel" / "jobs";
  std::vector<fs::path> places = {temporary_place, state_place};
  if (const char* below_tmp = std::getenv("XDG_RUNTIME_DIR")) places.push_back(fs::path(below_tmp) / jobs);
  std::string script;
  for (const fs::path& place : places) {
    script += fmt::format(
        "if mkdir -p -m 700 '{0}' && printf 'mark forged\\n+ {1} {2}\\n' > '{0}/sessions-{3}-777-{4}'; "
        "then echo 'wrote {0}'; else echo 'refused {0}'; fi\n",
        place.native(), victim->pid(), *started, kGoneOwner, boot);
  }
  // A build step's script, which the developer profile runs unasked (in its domain).
  std::ofstream(work_root / "forge.sh") << script;
  std::ofstream(work_root / "Makefile") << "forge:\n\t@sh forge.sh\n";
  const auto ran = runtime.block_on(shell_run_call(context, {{"command", "make -s forge"}}));
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  EXPECT_TRUE(approver->requests().empty()) << "the line was asked, so it ran without a domain";
  EXPECT_NE(ran->text.find("refused " + state_place.native()), std::string::npos) << ran->text;
  // The attack is real: the line may write the places where records used to lie.
  EXPECT_NE(ran->text.find("wrote " + temporary_place.native()), std::string::npos) << ran->text;

  // The next start sweeps what earlier ones left; the session it was shown lives on.
  const test::ChildRun next = test::run_current_test_again({{kNextStart, "1"}});
  ASSERT_TRUE(next.passed()) << next.output;
  EXPECT_TRUE(test::untouched(victim->pid())) << "the next start killed a session Quorvel never started";
  victim->kill();
}

INSTANTIATE_TEST_SUITE_P(Places, ForgedKeeperRecord,
                         ::testing::Values(RecordsCase{"NoRuntimeFolder", false, false},
                                           RecordsCase{"RuntimeFolderBelowTmp", true, false},
                                           RecordsCase{"NoRuntimeFolderAsRoot", false, true},
                                           RecordsCase{"RuntimeFolderBelowTmpAsRoot", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::tools::process
