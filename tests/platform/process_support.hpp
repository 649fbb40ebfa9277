#pragma once
// Helpers for tests of child processes: reading a child's pipe with a limit, and waiting until a
// process is gone (a zombie counts as gone: PID 1 of these machines may never reap orphans).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_job.hpp"
#include "platform/spawn.hpp"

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
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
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
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string words((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (("\0" + words).find(std::string(1, '\0') + marker + std::string(1, '\0')) == std::string::npos) continue;
    if (!platform::process_gone(pid)) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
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

}  // namespace quorvel::test
