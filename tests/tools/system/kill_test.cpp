/*
 * Tests the system_kill tool and its helpers on real child processes, reading /proc to find
 * children and to tell whether a process has ended. The tool call tests cover stopping a whole
 * process tree or a single process, the approval question asked, and the refusals that come before
 * any question. The helper tests call kill_processes with a changed start time and collect_targets
 * on a hand-built snapshot.
 */
#include "tools/system/kill.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "platform/proc_file.hpp"
#include "support/child_process.hpp"
#include "support/recording_approver.hpp"
#include "support/tool_context.hpp"

namespace quorvel::tools::system {
namespace {

using platform::ProcessEntry;

ToolCallResult call(const ToolContext& ctx, json arguments) {
  common::Runtime runtime(1);
  return runtime.block_on(system_kill_call(ctx, std::move(arguments)));
}

// Direct children only, found through the parent field of each entry in a fresh process snapshot.
std::vector<std::uint32_t> children_of(std::uint32_t parent) {
  std::vector<std::uint32_t> pids;
  for (const auto& process : platform::snapshot_processes()) {
    if (process.parent == parent) pids.push_back(process.pid);
  }
  return pids;
}

// Gone, or ended and waiting to be reaped (PID 1 here may never reap orphans).
bool has_ended(std::uint32_t pid) {
  auto stat = platform::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // A missing stat file means the PID is gone entirely.
  if (!stat) return true;
  // The state letter sits two characters after the last closing parenthesis, since the command
  // name inside the parentheses may itself contain one; Z is a zombie and X a dead process.
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() &&
         ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X');
}

TEST(SystemKill, StopsAWholeTreeLeavesFirst) {
  test::ChildProcess shell({"/bin/sh", "-c", "sleep 60 & sleep 60 & wait"});
  std::vector<std::uint32_t> children;
  // Waits until the shell has started both sleeps, so the tree holds three processes when the tool
  // looks.
  ASSERT_TRUE(test::eventually([&] { return (children = children_of(shell.pid())).size() == 2; }));

  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);
  const auto ctx = test::make_tool_context(PermissionProfile::Developer, {}, approver);
  auto result = call(ctx, {{"pid", shell.pid()}});
  ASSERT_TRUE(result) << result.error().text();
  // Three processes: the shell and its two sleeps, with the process name in parentheses.
  EXPECT_EQ(result->text, fmt::format("Stopped 3 process(es): {} (sh) and its children", shell.pid()));
  const auto asked = approver->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].tool, "system_kill");
  EXPECT_EQ(asked[0].summary, fmt::format("Stop process {} (sh) and its children", shell.pid()));
  EXPECT_EQ(asked[0].risk, Risk::High);

  // Leaves go first: the shell may see its children end and exit by itself before its own kill
  // arrives, so how it ended is not checked, only that it did (reap waits for it).
  shell.reap();
  for (const auto child : children) EXPECT_TRUE(has_ended(child)) << child;
}

TEST(SystemKill, WithoutTreeOnlyTheProcessStops) {
  test::ChildProcess shell({"/bin/sh", "-c", "sleep 60 & wait"});
  std::vector<std::uint32_t> children;
  ASSERT_TRUE(test::eventually([&] { return (children = children_of(shell.pid())).size() == 1; }));
  const auto ctx = test::make_tool_context(PermissionProfile::FullAccess);
  // FullAccess stops without asking; tree false limits the target to the given PID.
  auto result = call(ctx, {{"pid", shell.pid()}, {"tree", false}});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, fmt::format("Stopped 1 process(es): {} (sh)", shell.pid()));
  shell.reap();
  // The child sleep outlives its parent, so the test kills it itself.
  EXPECT_FALSE(has_ended(children[0]));
  ::kill(static_cast<pid_t>(children[0]), SIGKILL);
}

TEST(SystemKill, RefusalsComeBeforeAnyQuestion) {
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::uint32_t unused = 4'000'000'000u;
  struct Case {
    PermissionProfile profile;
    json arguments;
    std::string error;
  };
  // PIDs 0, 1, 4 and the test's own PID get this refusal under every profile, even ReadOnly, ahead
  // of the no-such-process check; 4294967296 is 2^32, one past the largest u32.
  const Case cases[] = {
      {PermissionProfile::FullAccess, {{"pid", 0}}, "process 0 cannot be stopped from Quorvel"},
      {PermissionProfile::Developer, {{"pid", 1}}, "process 1 cannot be stopped from Quorvel"},
      {PermissionProfile::ReadOnly, {{"pid", 4}}, "process 4 cannot be stopped from Quorvel"},
      {PermissionProfile::FullAccess, {{"pid", own}}, fmt::format("process {} cannot be stopped from Quorvel", own)},
      {PermissionProfile::Developer, {{"pid", unused}}, fmt::format("no process has PID {}", unused)},
      {PermissionProfile::Developer, {{"pid", "42"}}, "invalid arguments: invalid type: string \"42\", expected u32"},
      {PermissionProfile::Developer,
       {{"pid", 42}, {"tree", nullptr}},
       "invalid arguments: invalid type: null, expected a boolean"},
      {PermissionProfile::Developer, json::object(), "invalid arguments: missing field `pid`"},
      {PermissionProfile::Developer,
       {{"pid", 4294967296}},
       "invalid arguments: invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto result = call(test::make_tool_context(c.profile, {}, approver), c.arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  EXPECT_TRUE(approver->requests().empty());

  // A thread of this process is not a process of its own.
  std::atomic<pid_t> thread_id{0};
  std::atomic<bool> release{false};
  // The thread stores its ID and stays alive until release is set, so the ID is live during the
  // call.
  std::thread worker([&] {
    thread_id = static_cast<pid_t>(::gettid());
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(test::eventually([&] { return thread_id != 0; }));
  auto thread = call(test::make_tool_context(PermissionProfile::FullAccess), {{"pid", thread_id.load()}});
  release = true;
  worker.join();
  ASSERT_FALSE(thread);
  // A thread ID is not reported as a process, so the call fails just as for an unused PID.
  EXPECT_EQ(thread.error().text(), fmt::format("no process has PID {}", thread_id.load()));

  // Read-only refuses; a rejected approval stops nothing.
  test::ChildProcess sleeper({"/bin/sleep", "30"});
  ASSERT_TRUE(test::eventually([&] { return lookup_process(sleeper.pid()).has_value(); }));
  auto refused = call(test::make_tool_context(PermissionProfile::ReadOnly, {}, approver), {{"pid", sleeper.pid()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ToolError::Kind::Refused);
  approver->set_answer(ApprovalOutcome::Rejected);
  auto rejected = call(test::make_tool_context(PermissionProfile::Developer, {}, approver),
                       {{"pid", sleeper.pid()}, {"tree", false}});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), ToolError::Kind::Rejected);
  // Only the Developer call asked; the read-only refusal came without a question.
  ASSERT_EQ(approver->requests().size(), 1u);
  EXPECT_EQ(approver->requests()[0].summary, fmt::format("Stop process {} (sleep)", sleeper.pid()));
  EXPECT_FALSE(has_ended(sleeper.pid()));
}

TEST(SystemKill, ApprovedProcessMustStillHoldItsPid) {
  test::ChildProcess sleeper({"/bin/sleep", "30"});
  std::optional<ProcessEntry> target;
  ASSERT_TRUE(test::eventually([&] { return (target = lookup_process(sleeper.pid())).has_value(); }));
  // The process approved started at another moment: whatever holds the PID now is not it.
  ProcessEntry earlier = *target;
  // Moving the start time back one tick makes the entry describe a different process that held
  // this PID, so nothing is killed and 0 is returned; the unchanged entry kills the childless
  // sleeper, giving 1.
  earlier.start_ticks -= 1;
  EXPECT_EQ(kill_processes(earlier, static_cast<std::uint32_t>(::getpid()), true), 0u);
  EXPECT_FALSE(has_ended(sleeper.pid()));
  EXPECT_EQ(kill_processes(*target, static_cast<std::uint32_t>(::getpid()), true), 1u);
}

TEST(SystemKill, TargetsEachProcessOnceInTreeOrder) {
  auto entry = [](std::uint32_t pid, std::optional<std::uint32_t> parent) {
    ProcessEntry process;
    process.pid = pid;
    process.parent = parent;
    return process;
  };
  // 10 has children 20 and 30; 30 has 40; a stale link makes 10's parent 40 (a loop); 50 is apart.
  const std::vector<ProcessEntry> snapshot = {entry(40, 30), entry(20, 10), entry(10, 40),
                                              entry(30, 10), entry(50, 1),  entry(60, 20)};
  // Targets are gathered breadth first, children in snapshot order, each PID once: from 10 come 20
  // and 30, then 60 under 20 and 40 under 30, and 40's child 10 is skipped as already taken, which
  // ends the loop.
  EXPECT_EQ(collect_targets(snapshot, 10, true), (std::vector<std::uint32_t>{10, 20, 30, 60, 40}));
  EXPECT_EQ(collect_targets(snapshot, 10, false), (std::vector<std::uint32_t>{10}));
  // An unknown root still yields itself alone.
  EXPECT_EQ(collect_targets(snapshot, 99, true), (std::vector<std::uint32_t>{99}));
  // Starting at 30 follows the stale link: 40, then 10, then 20 (30 is already taken), then 60.
  EXPECT_EQ(collect_targets(snapshot, 30, true), (std::vector<std::uint32_t>{30, 40, 10, 20, 60}));
}

}  // namespace
}  // namespace quorvel::tools::system
