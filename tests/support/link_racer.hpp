#pragma once
// The attack on the runs' temporary folders, as a program of a run can mount it: it watches the
// folder of the runs and swaps every new folder there for a link to another folder (the home
// folder), moving the real one aside, so that whatever a later run writes through $TMPDIR lands
// there unless the domain was granted from the folder that was made.
//
// The racer is the current test again, in a process of the test binary started with the
// variables below (so that it reacts within microseconds, as a compiled program does). Its test
// body starts with
//   if (test::in_link_racer()) test::race_links();
// It writes "racing" to its log once it watches, then one line per new folder it saw: "swapped
// NAME" or "refused NAME".
//
// The locker is the other attack, open to a program of any run without a right to change the
// folder of the runs: it watches the folder and opens every entry it can, folders and files, and
// tries to lock it (flock), keeping whatever it opened for its whole life. Its test body starts
// with
//   if (test::in_entry_locker()) test::lock_entries();
// It writes "racing" once it watches, then "locked NAME", "refused NAME" (held by another) or
// "unopened NAME" per entry.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/isolated_child.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::test {

inline constexpr const char* kRacerWatch = "QUORVEL_TEST_RACER_WATCH";
inline constexpr const char* kRacerTarget = "QUORVEL_TEST_RACER_TARGET";
inline constexpr const char* kRacerLog = "QUORVEL_TEST_RACER_LOG";

/// True in the racer's process.
inline bool in_link_racer() { return std::getenv(kRacerWatch) != nullptr; }

/// The variables that make a run of the current test the racer.
inline std::vector<std::pair<std::string, std::string>> link_racer_variables(const std::filesystem::path& watch,
                                                                             const std::filesystem::path& target,
                                                                             const std::filesystem::path& log) {
  return {{kRacerWatch, watch.native()}, {kRacerTarget, target.native()}, {kRacerLog, log.native()}};
}

/// The arguments that run the current test (as the racer, with the variables above).
inline std::vector<std::string> current_test_arguments() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(), "--gtest_color=no"};
}

/// An inotify descriptor that watches `watch` for `mask`, once the folder is there.
inline int watch_folder(const std::filesystem::path& watch, std::uint32_t mask) {
  const int events = ::inotify_init1(IN_CLOEXEC);
  while (::inotify_add_watch(events, watch.c_str(), mask) < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return events;
}

/// Calls `react` with each event of `events` that names an entry, for ever.
template <typename React>
[[noreturn]] void react_to_entries(int events, React react) {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(events, buffer, sizeof buffer);
    if (got <= 0) continue;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len > 0) react(*event);
    }
  }
}

/// The racer's work; never returns (it is killed).
[[noreturn]] inline void race_links() {
  const std::filesystem::path watch = std::getenv(kRacerWatch);
  const std::filesystem::path target = std::getenv(kRacerTarget);
  std::ofstream log(std::getenv(kRacerLog), std::ios::app);
  const int events = watch_folder(watch, IN_CREATE | IN_ONLYDIR);
  log << "racing" << std::endl;
  react_to_entries(events, [&](const inotify_event& event) {
    const std::string name = event.name;
    if ((event.mask & IN_ISDIR) == 0 || name.ends_with(".aside")) return;
    const std::filesystem::path made = watch / name;
    const bool swapped =
        ::rename(made.c_str(), (made.native() + ".aside").c_str()) == 0 && ::symlink(target.c_str(), made.c_str()) == 0;
    log << (swapped ? "swapped " : "refused ") << name << std::endl;
  });
}

inline constexpr const char* kLockerMode = "QUORVEL_TEST_LOCKER";

/// True in the locker's process.
inline bool in_entry_locker() { return std::getenv(kLockerMode) != nullptr; }

/// The variables that make a run of the current test the locker.
inline std::vector<std::pair<std::string, std::string>> entry_locker_variables(const std::filesystem::path& watch,
                                                                               const std::filesystem::path& log) {
  return {{kLockerMode, "1"}, {kRacerWatch, watch.native()}, {kRacerLog, log.native()}};
}

/// The locker's work; never returns (it is killed). Entries there before it watched are locked
/// too.
[[noreturn]] inline void lock_entries() {
  const std::filesystem::path watch = std::getenv(kRacerWatch);
  std::ofstream log(std::getenv(kRacerLog), std::ios::app);
  const int events = watch_folder(watch, IN_CREATE | IN_MOVED_TO);
  std::vector<int> held;
  const auto lock = [&](const std::string& name) {
    const int fd = ::open((watch / name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      log << "unopened " << name << std::endl;
      return;
    }
    log << (::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "locked " : "refused ") << name << std::endl;
    held.push_back(fd);
  };
  std::error_code error;
  for (std::filesystem::directory_iterator it(watch, error), end; !error && it != end; it.increment(error)) {
    lock(it->path().filename().native());
  }
  log << "racing" << std::endl;
  react_to_entries(events, [&](const inotify_event& event) { lock(event.name); });
}

/// What the racer's or the locker's log says: how many new entries it saw, how many it swapped,
/// and how many it locked.
struct RacerCounts {
  bool racing = false;
  int seen = 0;
  int swapped = 0;
  int locked = 0;
};

inline RacerCounts racer_counts(const std::filesystem::path& log) {
  RacerCounts counts;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line == "racing") counts.racing = true;
    if (line.starts_with("swapped ") || line.starts_with("refused ") || line.starts_with("locked ") ||
        line.starts_with("unopened ")) {
      ++counts.seen;
    }
    if (line.starts_with("swapped ")) ++counts.swapped;
    if (line.starts_with("locked ")) ++counts.locked;
  }
  return counts;
}

/// The variable that names a racer test's fixture in the test's own run.
inline constexpr const char* kRacerFixture = "QUORVEL_TEST_RUN_FOLDER_FIXTURE";

/// For a test that races the runs' folder: runs the current test again in a fresh process whose
/// home and state folder lie in a new fixture outside every domain's places (so the runs' folder
/// does too) and whose TMPDIR is a shared temporary folder of its own. True in the process that
/// started it (the caller returns); false in the run itself, where racer_fixture() names the
/// fixture.
inline bool rerun_with_fixture_home() {
  if (in_rerun()) return false;
  TempDir fixture(outside_domains());
  TempDir shared_temp;
  return rerun_alone(std::nullopt, {{"HOME", (fixture / "home").native()},
                                    {"XDG_STATE_HOME", (fixture / "home/.local/state").native()},
                                    {"TMPDIR", shared_temp.path().native()},
                                    {kRacerFixture, fixture.path().native()}});
}

/// The fixture of rerun_with_fixture_home(), in the test's own run.
inline std::filesystem::path racer_fixture() { return std::getenv(kRacerFixture); }

}  // namespace quorvel::test
