#pragma once
// Helpers for tests of child processes: reading a child's pipe with a limit, and waiting until a
// process is gone (a zombie counts as gone: PID 1 of these machines may never reap orphans).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/job_keeper.hpp"
#include "platform/proc_file.hpp"
#include "platform/process_job.hpp"
#include "platform/spawn.hpp"
#include "support/scoped_variable.hpp"

namespace quorvel::test {

/// Everything the non-blocking descriptor gives until its end or until `limit` passes.
inline std::string read_all(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

/// The first line the descriptor gives (without its line feed), within `limit`.
inline std::string read_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 0) break;
    if (n > 0) out.push_back(c);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

/// The session id of a process (field 6 of /proc/PID/stat), or -1.
inline pid_t session_of(pid_t pid) {
  // A process that ends under the read fails it (ESRCH): read as the program does, never by a
  // stream, whose buffer throws on a failed read.
  std::string stat = platform::read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  long parent = 0, group = 0, session = -1;
  fields >> state >> parent >> group >> session;
  return static_cast<pid_t>(session);
}

/// Whether the process is gone within `limit`.
inline bool gone_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!platform::process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A stand-in for Quorvel in tests that kill it: the current test again, in a child process of
// the same test binary (fresh, so it can start the job keeper before any thread), told its folder
// and a marker through the environment. The test kills it; it is never waited for otherwise.
inline constexpr const char* kStandInFolder = "QUORVEL_TEST_STAND_IN";
inline constexpr const char* kStandInMarker = "QUORVEL_TEST_STAND_IN_MARKER";

/// True in the stand-in.
inline bool in_stand_in() { return std::getenv(kStandInFolder) != nullptr; }
inline std::filesystem::path stand_in_folder() { return std::getenv(kStandInFolder); }
inline std::string stand_in_marker() { return std::getenv(kStandInMarker); }

/// Starts the current test as a stand-in with `folder` and `marker`; its output goes to
/// folder/output. Uncontained: no job of this process holds it.
inline platform::ChildProcess start_stand_in(const std::filesystem::path& folder, const std::string& marker) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  platform::SpawnOptions options;
  options.program = "/proc/self/exe";
  options.args = {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(), "--gtest_color=no"};
  options.environment = platform::Environment::current();
  options.environment.set(kStandInFolder, folder.native());
  options.environment.set(kStandInMarker, marker);
  const int output = ::open((folder / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  options.stdout_to = platform::Stdio::descriptor(output);
  options.stderr_to = platform::Stdio::descriptor(output);
  auto child = platform::spawn_process(std::move(options));
  ::close(output);
  EXPECT_TRUE(child.has_value());
  return child ? std::move(*child) : platform::ChildProcess();
}

/// Whether `file` exists within `limit`.
inline bool appears_within(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// Writes to `folder` a program that maps no executable segment of its own, and returns its path:
/// the kernel shows its end of code as 0 for its whole life, as it does for any process in the
/// middle of an exec. Its code lies in its ELF interpreter (`folder`/interpreter), which loops on
/// pause(); the program itself is one read-only segment (x86-64 only; elsewhere none).
///
/// The ELF loader takes the end of code from the program's executable segments alone, and those of
/// its interpreter do not count. (A 32-bit program with a read-only segment would do alone, by
/// READ_IMPLIES_EXEC, but some kernels run no 32-bit programs.)
inline std::optional<std::filesystem::path> write_codeless_program(const std::filesystem::path& folder) {
#if defined(__x86_64__)
  const auto little = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  // The ELF header (64 bytes) of an x86-64 program of `type` with `headers` program headers.
  const auto elf_header = [&](std::string& out, int type, std::uint64_t entry, int headers) {
    out += std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(9, '\0');
    little(out, type, 2);  // ET_EXEC 2, ET_DYN 3
    little(out, 62, 2);    // EM_X86_64
    little(out, 1, 4);     // version
    little(out, entry, 8);
    little(out, 64, 8);    // program headers right after this header
    little(out, 0, 8);     // no section headers
    little(out, 0, 4);     // flags
    little(out, 64, 2);    // this header's size
    little(out, 56, 2);    // a program header's size
    little(out, headers, 2);
    little(out, 0, 6);     // section header size, count, names
  };
  const auto program_header = [&](std::string& out, int type, int flags, std::uint64_t offset, std::uint64_t address,
                                  std::uint64_t size, std::uint64_t align) {
    little(out, type, 4);
    little(out, flags, 4);
    little(out, offset, 8);
    little(out, address, 8);
    little(out, address, 8);
    little(out, size, 8);
    little(out, size, 8);
    little(out, align, 8);
  };
  constexpr int kLoad = 1, kInterp = 3, kRead = 4, kReadExecute = 5;
  // mov eax, 34 (pause); syscall; jmp back to the mov.
  const std::string code("\xb8\x22\x00\x00\x00\x0f\x05\xeb\xf7", 9);
  std::string interpreter;
  elf_header(interpreter, 3, 120, 1);
  program_header(interpreter, kLoad, kReadExecute, 0, 0, 120 + code.size(), 0x1000);
  interpreter += code;

  const std::string interpreter_path = (folder / "interpreter").native() + '\0';
  constexpr std::uint64_t kBase = 0x400000;
  const std::uint64_t size = 64 + 2 * 56 + interpreter_path.size();
  std::string program;
  elf_header(program, 2, kBase, 2);
  program_header(program, kInterp, kRead, 176, kBase + 176, interpreter_path.size(), 1);
  program_header(program, kLoad, kRead, 0, kBase, size, 0x1000);
  program += interpreter_path;

  for (const auto& [name, bytes] : {std::pair{"interpreter", &interpreter}, std::pair{"codeless", &program}}) {
    std::ofstream(folder / name, std::ios::binary) << *bytes;
    std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
  }
  return folder / "codeless";
#else
  (void)folder;
  return std::nullopt;
#endif
}

/// The first number in `file`, or 0.
inline pid_t pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

/// The live processes (not zombies) whose command line holds `marker` as one of its words.
inline std::vector<pid_t> live_with_marker(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 1) continue;
    const std::string words = platform::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    if (("\0" + words).find(std::string(1, '\0') + marker + std::string(1, '\0')) == std::string::npos) continue;
    if (!platform::process_gone(pid)) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

/// Whether `pid` runs `program` itself (its comm) within `limit`: its exec is under way or done.
inline bool runs_within(pid_t pid, const std::string& program,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (platform::read_proc_file("/proc/" + std::to_string(pid) + "/comm") != program + "\n") {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// Whether, within `limit`, exactly `count` live processes hold `marker` as a word of their
/// command line, each of them sleep itself. Not sh, setsid or setpriv before their exec of sleep:
/// a process in the middle of an exec reads an empty command line, so it would seem to come and
/// go. Once sleep runs, no exec follows and the count holds still.
inline bool sleeping_with_marker_within(const std::string& marker, std::size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto settled = [&] {
    const auto found = live_with_marker(marker);
    return found.size() == count && std::all_of(found.begin(), found.end(), [](pid_t pid) {
             return platform::read_proc_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
           });
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!settled()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// Whether `pid` runs and nobody has killed it: not a zombie, and no SIGKILL pending (a kill
/// sent before this call shows as pending until the process has gone). So a check right after a
/// synchronous sweep needs no wait.
inline bool untouched(pid_t pid) {
  std::istringstream status(platform::read_proc_file("/proc/" + std::to_string(pid) + "/status").value_or(""));
  bool running = false;
  bool killed = false;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:"))
      running = line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      killed = killed || (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1))) != 0;
    }
  }
  return running && !killed;
}

/// Whether exactly `count` live processes are marked `marker`, and none of them was killed.
inline bool all_untouched(const std::string& marker, std::size_t count) {
  const auto found = live_with_marker(marker);
  return found.size() == count && std::all_of(found.begin(), found.end(), untouched);
}

/// Whether every process marked with `marker` is gone within `limit`.
inline bool marked_gone_within(const std::string& marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!live_with_marker(marker).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// In a stand-in that started a session job under the keeper: tells the test the keeper's pid,
/// waits (bounded: a busy machine can take a while to schedule the keeper) until a record names
/// `child`, then says it is ready and sleeps until it is killed.
[[noreturn]] inline void ready_once_recorded(pid_t child) {
  std::ofstream(stand_in_folder() / "keeper.pid") << platform::job_keeper_pid() << "\n";
  const std::string line = "+ " + std::to_string(child) + " ";
  // The stand-in runs without a runtime folder: the records lie in the state folder.
  const std::filesystem::path records = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "quorvel" / "jobs";
  const auto recorded = [&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(records, error)) {
      std::stringstream text;
      text << std::ifstream(entry.path()).rdbuf();
      if (text.str().find(line) != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 300 && !recorded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ofstream(stand_in_folder() / "ready") << "ready\n";
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

/// Runs the current test as a stand-in (which ends in `ready_once_recorded`) with records of its
/// own (a state folder in `dir`, and no runtime folder), so another test's start-up sweep (the
/// real program's, run beside this one) cannot end the session first; kills the keeper, then the
/// stand-in, checks that nobody ended the process marked `mark`, and requires the next start's
/// sweep to end it. That start has a private runtime folder of its own (below /run) when
/// `next_runtime` names one: its sweep still reads what a keeper without one recorded.
inline void expect_sweep_ends_what_a_killed_keeper_recorded(const std::filesystem::path& dir, const std::string& mark,
                                                            const std::filesystem::path& next_runtime = {}) {
  using namespace std::chrono_literals;
  const ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
  const ScopedVariable state("XDG_STATE_HOME", (dir / "state").native());
  auto stand_in = start_stand_in(dir, mark);
  // Whatever the outcome, nothing marked `mark` outlives this check: a repeat of the test would
  // count it.
  struct EndMarked {
    const std::string& mark;
    ~EndMarked() {
      for (const pid_t pid : live_with_marker(mark)) ::kill(pid, SIGKILL);
    }
  } end_marked{mark};
  const bool ready = appears_within(dir / "ready", 60s);
  // The job's child may still be on its way to sleep (sh forks it, setsid execs it): wait until
  // sleep itself runs, since in the middle of an exec its command line reads empty.
  const bool sleeping = ready && sleeping_with_marker_within(mark, 1);
  if (!ready || !sleeping) stand_in.kill();
  ASSERT_TRUE(ready) << std::ifstream(dir / "output").rdbuf();
  ASSERT_TRUE(sleeping) << "no single sleep " << mark << " settled; found " << live_with_marker(mark).size();
  ::kill(pid_in(dir / "keeper.pid"), SIGKILL);
  ASSERT_TRUE(gone_within(pid_in(dir / "keeper.pid")));
  stand_in.kill();
  ASSERT_TRUE(stand_in.reap().has_value());
  // Nobody ended it: the keeper was gone first.
  ASSERT_TRUE(all_untouched(mark, 1));
  const ScopedVariable next_start_runtime(
      "XDG_RUNTIME_DIR", next_runtime.empty() ? std::nullopt : std::optional(next_runtime.native()));
  platform::sweep_left_jobs();
  // Within moments; the bound matters only to a failing run on a loaded machine.
  EXPECT_TRUE(marked_gone_within(mark, 60s));
}

}  // namespace quorvel::test
