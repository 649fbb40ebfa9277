#include "platform/containment.hpp"

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process_support.hpp"
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/isolated_child.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace fs_right;

// A secret beside a workspace root, below the test fixtures' place outside every domain (the
// domains below allow /tmp and the private temporary folder, which may lie where a clone lies).
class Fixture {
 public:
  Fixture() {
    fs::create_directories(root());
    std::ofstream(path() / "secret.txt") << "the secret\n";
    std::ofstream(root() / "in.txt") << "inside\n";
    fs::create_directory_symlink("..", root() / "out");
  }
  fs::path root() const { return path() / "root"; }
  const fs::path& path() const { return dir_.path(); }

 private:
  test::TempDir dir_{test::outside_domains()};
};

KernelLayers this_kernel() { return probe_kernel_layers(); }

// The read domain as the tools draw it, reduced to what the fixture needs.
ContainmentRules read_rules(const fs::path& root) {
  ContainmentRules rules;
  rules.limit_reading = true;
  rules.limit_execution = true;
  rules.read = hold_paths({root});
  rules.execute = hold_paths({"/usr", "/bin", "/lib", "/lib64", "/etc", "/proc", "/dev"});
  rules.devices = hold_paths({"/dev/null"});
  rules.block_sockets = true;
  rules.hold_metadata_and_ipc = true;
  rules.scope_abstract_sockets = true;
  return rules;
}

ContainmentRules write_rules(const fs::path& root) {
  ContainmentRules rules;
  rules.write = hold_paths({root});
  rules.devices = hold_paths({"/dev/null"});
  return rules;
}

struct Ran {
  int code = -1;
  std::string out;
};

// `script` under sh in `rules`'s domain (none: uncontained), working in `cwd`.
Ran run_in(const std::shared_ptr<const ContainmentRules>& rules, const std::string& script, const fs::path& cwd) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.environment = Environment::current();
  options.cwd = cwd;
  options.stderr_to = Stdio::null();
  options.containment = rules;
  auto child = spawn_process(std::move(options));
  if (!child) return {-2, child.error().error.text()};
  const int out = child->take_stdout();
  Ran ran;
  ran.out = test::read_all(out);
  ::close(out);
  auto status = child->reap();
  ran.code = status ? status->shown_code() : -1;
  return ran;
}

TEST(KernelDomain, RightsStepDownWithTheAbi) {
  constexpr std::uint64_t kAbi1 = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar |
                                  kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  constexpr std::uint64_t kScopes = scope::kAbstractUnixSocket | scope::kSignal;
  struct Row {
    int abi;
    std::uint64_t known;
    std::uint64_t scopes;
  };
  const Row rows[] = {
      {0, 0, 0},
      {1, kAbi1, 0},
      {2, kAbi1 | kRefer, 0},
      {3, kAbi1 | kRefer | kTruncate, 0},
      {4, kAbi1 | kRefer | kTruncate, 0},
      {5, kAbi1 | kRefer | kTruncate | kIoctlDev, 0},
      {6, kAbi1 | kRefer | kTruncate | kIoctlDev, kScopes},
      {7, kAbi1 | kRefer | kTruncate | kIoctlDev, kScopes},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(landlock_rights_known(row.abi), row.known) << "ABI " << row.abi;
    EXPECT_EQ(landlock_scopes_known(row.abi), row.scopes) << "ABI " << row.abi;
  }
}

TEST(KernelDomain, HandledRightsFollowTheAbiTheKernelReports) {
  if (this_kernel().landlock_abi < 3) GTEST_SKIP() << "needs Landlock ABI 3";
  Fixture fixture;
  constexpr std::uint64_t kAbi1Change = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg |
                                        kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  struct Row {
    int abi;
    bool reading;
    std::uint64_t handled;
    std::uint64_t scoped;
  };
  // ioctl on devices is never handled: a terminal must keep working. Signals are scoped in every
  // domain, abstract sockets in the read domain only (an X client does not fall back from the
  // display's abstract socket to its named one when refused).
  constexpr std::uint64_t kBoth = scope::kSignal | scope::kAbstractUnixSocket;
  const Row rows[] = {
      {0, true, 0, 0},
      {1, true, kAbi1Change | kRead | kExecute, 0},
      {2, true, kAbi1Change | kRefer | kRead | kExecute, 0},
      {3, true, kChange | kRead | kExecute, 0},
      {5, true, kChange | kRead | kExecute, 0},
      {6, true, kChange | kRead | kExecute, kBoth},
      {7, true, kChange | kRead | kExecute, kBoth},
      {1, false, kAbi1Change, 0},
      {3, false, kChange, 0},
      {6, false, kChange, scope::kSignal},
  };
  for (const Row& row : rows) {
    if (row.abi > this_kernel().landlock_abi) continue;
    const ContainmentRules rules = row.reading ? read_rules(fixture.root()) : write_rules(fixture.root());
    auto domain = PreparedDomain::prepare(rules, KernelLayers{row.abi, true});
    ASSERT_TRUE(domain.has_value()) << domain.error().text();
    EXPECT_EQ((*domain)->handled_rights(), row.handled) << "ABI " << row.abi << (row.reading ? " read" : " write");
    EXPECT_EQ((*domain)->scopes(), row.scoped) << "ABI " << row.abi << (row.reading ? " read" : " write");
  }
}

TEST(KernelDomain, NotesNameEveryMissingLayer) {
  struct Row {
    KernelLayers layers;
    std::vector<std::string> starts;
  };
  const std::string landlock = "kernel containment: Landlock is missing or disabled";
  const std::string refer = "kernel containment: Landlock ABI 1 cannot allow linking or renaming";
  const std::string truncate1 = "kernel containment: Landlock ABI 1 does not hold truncation";
  const std::string truncate2 = "kernel containment: Landlock ABI 2 does not hold truncation";
  const std::string seccomp = "kernel containment: seccomp is missing";
  auto scopes = [](int abi) { return fmt::format("kernel containment: Landlock ABI {} does not scope signals,", abi); };
  const Row rows[] = {
      {{7, true}, {}},
      {{6, true}, {}},
      {{5, true}, {scopes(5)}},
      {{3, true}, {scopes(3)}},
      {{2, true}, {truncate2, scopes(2)}},
      {{1, true}, {refer, truncate1, scopes(1)}},
      {{0, true}, {landlock}},
      {{7, false}, {seccomp}},
      {{0, false}, {landlock, seccomp}},
  };
  for (const Row& row : rows) {
    const auto notes = missing_layer_notes(row.layers);
    ASSERT_EQ(notes.size(), row.starts.size()) << "ABI " << row.layers.landlock_abi;
    for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_TRUE(notes[i].starts_with(row.starts[i])) << notes[i];
  }
}

TEST(KernelDomain, ReadDomainHoldsReadingWritingRunningAndSockets) {
  if (this_kernel().landlock_abi < 1 || !this_kernel().seccomp) GTEST_SKIP() << "needs Landlock and seccomp";
  Fixture fixture;
  auto rules = std::make_shared<const ContainmentRules>(read_rules(fixture.root()));
  fs::copy_file("/bin/true", fixture.root() / "tool");
  struct Row {
    const char* name;
    const char* script;
    int code;
    const char* out;
  };
  const Row rows[] = {
      {"reads inside", "cat in.txt", 0, "inside\n"},
      {"not through a link out", "cat out/secret.txt || echo refused", 0, "refused\n"},
      {"not by its own path", "cat ../secret.txt || echo refused", 0, "refused\n"},
      {"writes only its temporary folder",
       "echo x > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"; echo y > new.txt || echo refused", 0, "x\nrefused\n"},
      {"runs no program of the workspace", "./tool || echo refused", 0, "refused\n"},
      {"opens no socket",
       "python3 -c 'import socket\ntry:\n socket.socket(socket.AF_UNIX)\nexcept PermissionError:\n print(\"refused\")'",
       0, "refused\n"},
      {"writes to /dev/null", "echo x > /dev/null && echo ok", 0, "ok\n"},
  };
  for (const Row& row : rows) {
    const Ran ran = run_in(rules, row.script, fixture.root());
    EXPECT_EQ(ran.code, row.code) << row.name;
    EXPECT_EQ(ran.out, row.out) << row.name;
  }
  EXPECT_FALSE(fs::exists(fixture.root() / "new.txt"));
}

TEST(KernelDomain, WriteDomainChangesOnlyItsFolders) {
  if (this_kernel().landlock_abi < 1) GTEST_SKIP() << "needs Landlock";
  Fixture fixture;
  auto rules = std::make_shared<const ContainmentRules>(write_rules(fixture.root()));
  const Ran ran = run_in(rules,
                         "cat out/secret.txt; echo a > made.txt && echo made; cp in.txt out/copied.txt || echo refused;"
                         " echo b >> ../secret.txt || echo refused",
                         fixture.root());
  EXPECT_EQ(ran.out, "the secret\nmade\nrefused\nrefused\n");
  EXPECT_FALSE(fs::exists(fixture.path() / "copied.txt"));
  std::ifstream secret(fixture.path() / "secret.txt");
  std::string text((std::istreambuf_iterator<char>(secret)), {});
  EXPECT_EQ(text, "the secret\n");
}

TEST(KernelDomain, TemporaryFolderGoesWithTheChild) {
  Fixture fixture;
  auto rules = std::make_shared<const ContainmentRules>(write_rules(fixture.root()));
  const Ran ran = run_in(rules, "echo \"$TMPDIR\"; touch \"$TMPDIR/left\"", fixture.root());
  ASSERT_EQ(ran.code, 0);
  const fs::path temp = ran.out.substr(0, ran.out.size() - 1);
  EXPECT_EQ(temp.parent_path(), runs_folder());
  // A short name, so that TMPDIR leaves room for the sockets programs make below it.
  EXPECT_EQ(temp.filename().native().size(), 8U) << temp;
  // Removal runs on the blocking pool once the child object has gone.
  for (int i = 0; i < 500 && fs::exists(temp); ++i) ::usleep(10000);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(KernelDomain, WithoutTheLayersTheChildRunsAsBefore) {
  Fixture fixture;
  const KernelLayers none{0, false};
  set_kernel_layers_for_testing(&none);
  auto rules = std::make_shared<const ContainmentRules>(read_rules(fixture.root()));
  const Ran ran = run_in(rules, "cat out/secret.txt", fixture.root());
  set_kernel_layers_for_testing(nullptr);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "the secret\n");
}

TEST(KernelDomain, ADomainThatCannotBeAppliedEndsTheChildBeforeExec) {
  if (this_kernel().landlock_abi < 1) GTEST_SKIP() << "needs Landlock";
  // The kernel stacks at most 16 Landlock layers: a process already in 16 cannot enter another.
  // The test runs as a fresh process of its own, which those layers then hold, so this one
  // stays free.
  if (test::rerun_alone()) return;
  Fixture fixture;
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  for (int i = 0; i < 16; ++i) {
    const std::uint64_t handled = kMakeFifo;
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0));
    ASSERT_GE(ruleset, 0);
    ASSERT_EQ(::syscall(SYS_landlock_restrict_self, ruleset, 0), 0);
    ::close(ruleset);
  }
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "touch ran"};
  options.cwd = fixture.root();
  // No temporary folder: nothing here needs one.
  ContainmentRules rules = write_rules(fixture.root());
  rules.private_temp = false;
  options.containment = std::make_shared<const ContainmentRules>(rules);
  auto child = spawn_process(std::move(options));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().step, SpawnError::Step::Containment);
  EXPECT_NE(child.error().error.text().find("the kernel containment could not be applied"), std::string::npos)
      << child.error().error.text();
  EXPECT_FALSE(fs::exists(fixture.root() / "ran"));
}

}  // namespace
}  // namespace quorvel::platform
