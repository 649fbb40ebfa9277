/*
 * Drives terminal sessions through start_session on a SessionTable, using sh scripts to check
 * terminal size and exit status. Other tests cover the cursor-position answer that only raw-mode
 * programs get, the limit of sixteen open sessions, teardown when the table is dropped, and how
 * failed starts are reported. Tests poll the session's output state or status every 10 ms under a
 * ten-second deadline instead of blocking on it. Reader threads are found by their names under
 * /proc/self/task.
 */
#include "tools/process/session.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_support.hpp"
#include "support/child_process.hpp"

namespace quorvel::tools::process {
namespace {

using namespace std::chrono_literals;

// Runs the script under sh -c in / with this process's environment, marked as an OtherProgram
// session.
SessionSpec sh(std::string script, std::string label = "test") {
  SessionSpec plan;
  plan.program = "sh";
  plan.args = {"-c", std::move(script)};
  plan.label = std::move(label);
  plan.cwd = "/";
  plan.kind = SessionKind::OtherProgram;
  plan.environment = platform::Environment::current();
  return plan;
}

// Everything the session printed once its output has ended (at most 10 seconds).
std::string all_output(const TerminalSession& session) {
  // On timeout it still returns whatever was kept, so a caller's find fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!session.output().state().eof && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return session.output().read_since(0).bytes;
}

// The names of this process's threads that belong to terminal sessions.
std::vector<std::string> session_threads() {
  std::vector<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // Only threads whose comm starts with qv-session- count; entries whose comm cannot be read or
    // does not match are passed over.
    if (std::getline(comm, name) && name.starts_with("qv-session-")) names.push_back(name);
  }
  ::closedir(tasks);
  return names;
}

TEST(TerminalSessions, RunInA160By40TerminalWithTheirExitStatus) {
  SessionTable table;
  auto session = start_session(table, sh("stty size; exit 3"));
  ASSERT_TRUE(session) << session.error().text();
  // stty size prints rows then columns, so a 160 by 40 terminal shows "40 160".
  EXPECT_NE(all_output(**session).find("40 160"), std::string::npos);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((*session)->status().is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*session)->status(), SessionStatus::exited_with(3));

  auto killed = start_session(table, sh("kill -9 $$"));
  ASSERT_TRUE(killed);
  all_output(**killed);
  // This loop reuses the first deadline, so both programs share one ten-second budget.
  while ((*killed)->status().is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // A program killed by SIGKILL (9) is reported as 128 + 9 = 137, as shells report it.
  EXPECT_EQ((*killed)->status(), SessionStatus::exited_with(137));
  EXPECT_EQ((*killed)->status().text(), "exited with code 137");
}

TEST(TerminalSessions, RawModeProgramsGetTheirCursorAnswerAlsoWhenTheQueryIsSplit) {
  SessionTable table;
  // The program reads the six answer bytes and shows them; the second time its query arrives
  // in two reads.
  const std::string read_answer =
      "answer=$(dd bs=1 count=6 2>/dev/null); stty sane; printf '%s' \"$answer\" | od -An -c";
  // The second query arrives as ESC [ and then, 0.3 s later, 6n, so it must be recognised across
  // two reads.
  for (const std::string query : {"printf '\\033[6n'; ", "printf '\\033['; sleep 0.3; printf '6n'; "}) {
    auto session = start_session(table, sh("stty raw -echo; " + query + read_answer));
    ASSERT_TRUE(session) << session.error().text();
    const std::string output = all_output(**session);
    // od -c prints ESC as 033; the answer reports row 1, column 1.
    EXPECT_NE(output.find("033   [   1   ;   1   R"), std::string::npos) << query << output;
  }
}

TEST(TerminalSessions, CanonicalModeProgramsGetNoCursorAnswer) {
  SessionTable table;
  // Without stty raw the terminal stays canonical, so no answer comes and read times out after a
  // second with an empty line.
  auto session = start_session(table, sh("printf '\\033[6n'; read -t 1 line; echo \"got:[$line]\""));
  ASSERT_TRUE(session);
  EXPECT_NE(all_output(**session).find("got:[]"), std::string::npos);
}

TEST(TerminalSessions, NeverMoreThanSixteenEvenWhenStartsOverlap) {
  SessionTable table;
  std::vector<std::future<Expected<std::shared_ptr<TerminalSession>, ToolError>>> starts;
  for (int i = 0; i < 20; ++i) {
    // Twenty starts race on one table; exactly sixteen must succeed, and each of the others gets
    // the limit message.
    starts.push_back(std::async(std::launch::async, [&table] { return start_session(table, sh("sleep 600")); }));
  }
  int started = 0;
  for (auto& start : starts) {
    auto session = start.get();
    if (session) {
      ++started;
    } else {
      EXPECT_EQ(session.error().text(), "16 sessions are open; stop one with process_stop first");
    }
  }
  EXPECT_EQ(started, 16);
  EXPECT_EQ(table.snapshot().size(), 16u);

  // A stopped session frees its place; ids are never reused.
  auto first = table.remove(table.snapshot().front()->id);
  first->stop();
  auto next = start_session(table, sh("sleep 600"));
  ASSERT_TRUE(next) << next.error().text();
  // The freed place goes to a new session, but ids continue after 16, and the losing starts used
  // none of them.
  EXPECT_EQ((*next)->id, 17u);
  EXPECT_EQ(table.lookup(first->id).error().text(),
            "there is no session " + std::to_string(first->id) + "; process_list shows the open sessions");
}

TEST(TerminalSessions, DroppingTheTableEndsEveryProgramTreeAndReaderThread) {
  std::vector<pid_t> pids;
  {
    SessionTable table;
    for (int i = 0; i < 3; ++i) {
      // sh waits on a background sleep, so each program tree holds more than one process to end.
      auto session = start_session(table, sh("sleep 600 & sleep 600; wait"));
      ASSERT_TRUE(session);
      pids.push_back(static_cast<pid_t>(*(*session)->pid));
    }
    // Each reader names itself once it runs.
    EXPECT_TRUE(test::eventually([] { return session_threads().size() == 3u; })) << session_threads().size();
  }
  // Leaving the block destroyed the table, which must already have ended every reader thread and
  // program tree.
  EXPECT_TRUE(session_threads().empty());
  for (const pid_t pid : pids) EXPECT_TRUE(platform::process_gone(pid)) << pid;
}

TEST(TerminalSessions, StartFailuresNameTheStepAndTheLabel) {
  SessionTable table;
  SessionSpec missing = sh("true", "no-such-program");
  missing.program = "quorvel-no-such-program";
  EXPECT_EQ(start_session(table, missing).error().text(),
            "cannot start the program for `no-such-program`: No such file or directory (os error 2)");
  SessionSpec nowhere = sh("true", "x");
  nowhere.cwd = "/no/such/folder";
  EXPECT_EQ(start_session(table, nowhere).error().text(),
            "cannot start the program for `x`: No such file or directory (os error 2)");
  // Failed starts give their place back.
  EXPECT_TRUE(table.snapshot().empty());
  auto ok = start_session(table, sh("true"));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->id, 1u);
}

}  // namespace
}  // namespace quorvel::tools::process
