/*
 * Checks the process table against real child processes: a full snapshot and a single read both
 * report name, parent, owner, memory and start time, and leave out threads. stop_process acts only
 * on the process whose pid and start time both match the entry it is given. Children run
 * /bin/sleep through links, so the name the table reports comes from the link's file name.
 */
#include "platform/process_table.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

// Takes a fresh snapshot on each call and searches it linearly; nullopt when the pid is not
// listed.
std::optional<ProcessEntry> in_snapshot(std::uint32_t pid) {
  for (auto& process : snapshot_processes()) {
    if (process.pid == pid) return process;
  }
  return std::nullopt;
}

TEST(ProcessTable, SnapshotNamesProcessesAndTheirParents) {
  test::TempDir scratch;
  // The kernel keeps 15 bytes of a program's name; the table gives the whole base name back.
  const auto long_name = scratch / "quorvel-sleeper-long";
  const auto short_name = scratch / "qv-short";
  // "quorvel-sleeper-long" is 20 bytes, past the kernel's 15, so matching it proves the name is
  // not the kernel's truncated copy.
  std::filesystem::create_symlink("/bin/sleep", long_name);
  std::filesystem::create_symlink("/bin/sleep", short_name);
  test::ChildProcess first({long_name.string(), "30"});
  test::ChildProcess second({short_name.string(), "30"});

  const auto own = static_cast<std::uint32_t>(::getpid());
  std::optional<ProcessEntry> a, b;
  // Retried because each child shows the test binary's name until its exec of sleep is done.
  ASSERT_TRUE(test::eventually([&] {
    a = in_snapshot(first.pid());
    b = in_snapshot(second.pid());
    return a && b && a->name == "quorvel-sleeper-long" && b->name == "qv-short";
  })) << (a ? a->name : "?")
      << " " << (b ? b->name : "?");
  EXPECT_EQ(a->parent, own);
  EXPECT_EQ(a->uid, ::getuid());
  EXPECT_FALSE(a->kernel_thread);
  EXPECT_GT(a->resident_bytes, 0u);
  EXPECT_GT(a->start_ticks, 0u);

  // Threads are not processes: a thread id of this process is neither listed nor read.
  std::uint32_t thread_id = 0;
  std::atomic<bool> release{false};
  std::thread worker([&] {
    thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(test::eventually([&] { return thread_id != 0; }));
  EXPECT_FALSE(in_snapshot(thread_id));
  EXPECT_FALSE(read_process(thread_id));
  EXPECT_TRUE(read_process(own));
  release = true;
  worker.join();

  EXPECT_GT(machine_cpu_ticks(), 0u);
  EXPECT_GE(logical_processor_count(), 1u);
}

TEST(ProcessTable, StopReachesOnlyTheProcessOfTheSnapshot) {
  test::ChildProcess child({"/bin/sleep", "30"});
  std::optional<ProcessEntry> entry;
  ASSERT_TRUE(test::eventually([&] { return (entry = read_process(child.pid())).has_value(); }));

  // A snapshot whose start time differs describes some earlier holder of the PID: left alone.
  ProcessEntry stale = *entry;
  // One tick off no longer matches the child, so stop_process must report Gone and leave the child
  // running (not a zombie).
  stale.start_ticks += 1;
  EXPECT_EQ(stop_process(stale), StopOutcome::Gone);
  ASSERT_TRUE(read_process(child.pid()));
  EXPECT_NE(read_process(child.pid())->state, 'Z');

  EXPECT_EQ(stop_process(*entry), StopOutcome::Stopped);
  const int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Once reaped, the same entry finds nothing to stop.
  EXPECT_EQ(stop_process(*entry), StopOutcome::Gone);
}

}  // namespace
}  // namespace quorvel::platform
