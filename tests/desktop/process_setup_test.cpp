// What start-up sets up first: the switches, the single-instance lock, the log file and the hardening.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "desktop/harden.hpp"
#include "desktop/instance_lock.hpp"
#include "desktop/log_file.hpp"
#include "desktop/switches.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

// Declared by hand because POSIX leaves it to the program; posix_spawn passes it so the sleeping
// child gets this process's environment unchanged.
extern char** environ;

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits (07777: set-user-ID, set-group-ID, sticky and the three rwx
// classes), so callers compare against 0700 or 0600 without the file-type bits. A failed stat is
// reported, and the zeroed struct then yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// One table row: the argument vector handed to parse_switches and the Switches value it must
// compare equal to.
struct SwitchRow {
  const char* name;
  std::vector<const char*> arguments;
  Switches expected;
};

TEST(Switches, WholeArgumentsComparedByteForByte) {
  // The rows show matching is exact and whole: an argument counts only when it equals a switch
  // entirely, so changed letter case, an "=value" tail, a shortened or lengthened name, a single
  // dash or a trailing space all give the default Switches. The last row shows the first element
  // is not skipped: a lone "--first-run" sets the third field.
  const std::vector<SwitchRow> rows = {
      {"none", {"/usr/bin/quorvel"}, {}},
      {"each switch", {"q", "--uninstall", "--portable", "--first-run"}, {true, true, true}},
      {"background is ignored", {"q", "--background"}, {}},
      {"letter case differs", {"q", "--Uninstall", "--PORTABLE", "--First-Run"}, {}},
      {"value after an equals sign", {"q", "--uninstall=yes", "--portable=1", "--first-run="}, {}},
      {"prefix or suffix", {"q", "--uninstal", "--portablex", "-first-run", "--first-run "}, {}},
      {"the program path counts too", {"--first-run"}, {false, false, true}},
  };
  // Each failure carries the row's name, so a broken case is identified without counting rows.
  for (const auto& row : rows) {
    EXPECT_EQ(parse_switches(row.arguments), row.expected) << row.name;
  }
}

TEST(InstanceLock, TwoLocksInOneProcessConflict) {
  test::TempDir dir;
  const fs::path data = dir / "data/quorvel";
  // The folder does not exist yet under the fresh TempDir; acquiring creates "data/quorvel", whose
  // modes are checked below.
  auto first = acquire_instance_lock(data);
  ASSERT_TRUE(first);
  // The lock must conflict between two descriptors of one process, so it cannot be a POSIX fcntl
  // record lock, which a process never conflicts with itself on.
  EXPECT_FALSE(acquire_instance_lock(data)) << "a second descriptor of the same process must not get the lock";
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(instance_lock_path(data)), 0600u);
  // The lock file stays empty: holding it is the whole signal.
  EXPECT_EQ(fs::file_size(instance_lock_path(data)), 0u);
  first->release();
  // release closes the descriptor, which is what frees the lock for the next acquire.
  EXPECT_TRUE(acquire_instance_lock(data)) << "released by closing";
}

TEST(InstanceLock, ChildProcessDoesNotInheritIt) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  auto lock = acquire_instance_lock(data);
  ASSERT_TRUE(lock);
  // A child started while the lock is held; had it inherited the descriptor, the lock would
  // outlive our release for as long as the child runs.
  std::string program = "/bin/sleep", seconds = "30";
  std::array<char*, 3> argv = {program.data(), seconds.data(), nullptr};
  pid_t child = -1;
  // No file actions are given, so the child keeps every descriptor not marked close-on-exec; the
  // test fails only if the lock's descriptor lacks that flag.
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  lock->release();
  // Retried for a moment: a fork by another thread of this test binary (GLib's, run before
  // exec) can hold a copy of the descriptor briefly; the child here lives for 30 seconds.
  std::optional<InstanceLock> again;
  // Up to 20 tries 50 ms apart, about one second in all and far short of the child's 30 seconds,
  // so a success shows the child holds no copy.
  for (int i = 0; i < 20 && !again; ++i) {
    again = acquire_instance_lock(data);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(again) << "the child kept the lock";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(InstanceLock, FolderThatCannotBeMadeCountsAsAnotherCopy) {
  test::TempDir dir;
  // A regular file named "data" makes creating "data/quorvel" fail; acquire reports that the same
  // way as a lock held by another copy.
  dir.file("data", "a file where the folder should be");
  EXPECT_FALSE(acquire_instance_lock(dir / "data" / "quorvel"));
}

struct LogRow {
  const char* name;
  // Also sets the size of the 'x' filler written before the run.
  std::optional<std::uintmax_t> existing_size;  // nothing: no log yet
  std::uintmax_t size_after_one_line;
};

TEST(LogFile, OversizedLogIsReplacedAndOneAtTheLimitAppendedTo) {
  const std::string line = "2026-12-12T18:02:03.123456Z  INFO Quorvel: started\n";
  // The rows sit around kLogTrimSize: a file of exactly that size is appended to and grows by one
  // line, while a file one byte larger is truncated so only the new line remains.
  const std::vector<LogRow> rows = {
      {"no log yet", std::nullopt, line.size()},
      {"exactly the limit: kept", kLogTrimSize, kLogTrimSize + line.size()},
      {"one byte over: replaced", kLogTrimSize + 1, line.size()},
  };
  for (const auto& row : rows) {
    test::TempDir dir;
    const fs::path data = dir / "quorvel";
    const fs::path log = log_file_path(data);
    if (row.existing_size) {
      fs::create_directories(log.parent_path());
      test::write_file(log, std::string(*row.existing_size, 'x'));
    }
    const int fd = open_log_for_run(data);
    ASSERT_GE(fd, 0) << row.name;
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The descriptor must be close-on-exec so that processes started later do not keep the log
    // open.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << row.name;
    ::close(fd);
    EXPECT_EQ(fs::file_size(log), row.size_after_one_line) << row.name;
    const std::string text = test::read_file(log);
    EXPECT_TRUE(text.ends_with(line)) << row.name;
    // Modes are checked only where open_log_for_run made the file and folder itself; a file
    // written beforehand by write_file has whatever mode that gave it.
    if (!row.existing_size) {
      EXPECT_EQ(mode_of(log), 0600u);
      EXPECT_EQ(mode_of(log.parent_path()), 0700u);
    }
  }
}

TEST(LogFile, NoLogWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  // A file takes the data folder's place, so the folder cannot be made and open_log_for_run
  // returns -1 instead of a descriptor.
  dir.file("quorvel", "a file where the data folder should be");
  EXPECT_EQ(open_log_for_run(dir / "quorvel"), -1);
}

// Forks a child that runs as `nobody`, optionally hardens itself, and waits; a second `nobody`
// child then tries to read the first one's /proc files.
TEST(HardenProcess, OtherProcessesOfTheUserCannotReadMemoryMapsOrEnvironment) {
  // Switching both children to another user with setresuid needs root, so without it the test is
  // skipped instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run both sides as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  struct Row {
    bool hardened;
    const char* file;
    bool readable;
  };
  // A plain target's environ and smaps_rollup are readable by another process of the same user;
  // after harden_process neither is, while status stays readable, which shows the reader's failure
  // comes from the hardening and not from a wrong path or pid.
  const std::vector<Row> rows = {
      {false, "environ", true},      {false, "smaps_rollup", true}, {true, "environ", false},
      {true, "smaps_rollup", false}, {true, "status", true},
  };
  for (const auto& row : rows) {
    int ready[2];
    // The pipe holds the parent back until the target has switched user and hardened itself, so
    // the reader never looks too early.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t target = ::fork();
    ASSERT_GE(target, 0);
    if (target == 0) {
      if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      // Changing the user made the process non-dumpable (fs.suid_dumpable); a program started as
      // that user would be dumpable, so that is where the plain rows begin.
      if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) ::_exit(3);
      if (row.hardened && !harden_process()) ::_exit(3);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // If the target exits before writing (a failed setup step), its write end closes, read returns
    // 0 and the assertion fails instead of blocking, since the parent closed its own write end
    // above.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const std::string path = "/proc/" + std::to_string(target) + "/" + row.file;
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      // The reader runs as the same user as the target, so only the target's dumpable state
      // decides access.
      if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[64];
      // A failed open and a failed read both count as unreadable; exit status 0 means readable and
      // 1 means not.
      const bool read_ok = fd >= 0 && ::read(fd, buffer, sizeof buffer) >= 0;
      ::_exit(read_ok ? 0 : 1);
    }
    // The target is killed only after the reader has finished, so its /proc entries exist for the
    // whole read.
    int status = 0;
    ::waitpid(reader, &status, 0);
    ::kill(target, SIGKILL);
    ::waitpid(target, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.readable ? 0 : 1) << (row.hardened ? "hardened " : "plain ") << row.file;
  }
}

}  // namespace
}  // namespace quorvel::desktop
