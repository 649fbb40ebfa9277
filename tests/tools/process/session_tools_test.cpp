// The five session tools through their handlers, on real programs in real pseudo terminals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "platform/process_support.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/process/list.hpp"
#include "tools/process/read.hpp"
#include "tools/process/send.hpp"
#include "tools/process/start.hpp"
#include "tools/process/stop.hpp"

namespace quorvel::tools::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fixture that calls each process tool handler directly on one shared SessionTable, blocking on
// a two-thread runtime. Its context is rooted at a temporary folder, and a recording approver
// approves by default.
class SessionTools : public ::testing::Test {
 protected:
  // Starts under FullAccess; tests replace context to judge later calls under another profile.
  SessionTools() { context = make_context(PermissionProfile::FullAccess); }

  ToolContext make_context(PermissionProfile profile) {
    return test::make_tool_context(profile, {dir.path()}, approver);
  }

  ToolCallResult start(json arguments) { return call(&process_start_call, std::move(arguments)); }
  ToolCallResult send(json arguments) { return call(&process_send_call, std::move(arguments)); }
  ToolCallResult read(json arguments) { return call(&process_read_call, std::move(arguments)); }
  ToolCallResult stop(json arguments) { return call(&process_stop_call, std::move(arguments)); }
  ToolCallResult list() { return call(&process_list_call, json::object()); }

  using Handler = asio::awaitable<ToolCallResult> (*)(std::shared_ptr<SessionTable>, const ToolContext&, json);
  ToolCallResult call(Handler handler, json arguments) {
    // block_on runs the handler coroutine to completion, so every tool call in these tests is
    // synchronous.
    return runtime.block_on(handler(table, context, std::move(arguments)));
  }

  static std::string text(const ToolCallResult& result) {
    // Turns a failure into "error: " plus its text, so success and failure compare as one string.
    return result ? result->text : "error: " + result.error().text();
  }

  // Starts `command` in a session and returns its id.
  std::uint32_t started(const std::string& command, std::uint64_t wait = 0) {
    auto result = start({{"command", command}, {"wait_secs", wait}});
    EXPECT_TRUE(result) << text(result);
    // Takes the id from the newest table entry instead of parsing the answer, which holds only
    // while no other start runs in between.
    return table->snapshot().back()->id;
  }

  test::TempDir dir;
  common::Runtime runtime{2};
  std::shared_ptr<test::RecordingApprover> approver =
      std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);
  std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>();
  ToolContext context;
};

TEST_F(SessionTools, StartAnswersWithTheHeaderAndTheFirstOutput) {
  const auto answer = text(start({{"command", "  echo hello  "}}));
  // The command is shown trimmed, the first output follows a blank line, and the exit is already
  // reported because echo ended within the wait.
  const std::regex expected("Started session 1: echo hello in " + dir.path().string() +
                            ", pid [0-9]+\n\nhello\n\n\\[session 1 exited with code 0\\]");
  EXPECT_TRUE(std::regex_match(answer, expected)) << answer;

  // Nothing printed within the wait: the no-output rendering and the status line.
  const auto quiet = text(start({{"command", "sleep 600"}, {"wait_secs", 0}}));
  // With wait_secs 0 the answer comes at once, before sleep lets anything print.
  EXPECT_NE(quiet.find("\n\n(no new output)\n\n[session 2 running]"), std::string::npos) << quiet;

  // A relative cwd is resolved against the workspace folder before it is checked.
  EXPECT_EQ(text(start({{"command", "true"}, {"cwd", "no-such-folder"}})),
            "error: " + (dir.path() / "no-such-folder").string() + " is not a directory");
  EXPECT_EQ(text(start({{"command", "true"}, {"wait_for", "("}})),
            "error: invalid arguments: invalid `wait_for` pattern: missing ): (");
}

TEST_F(SessionTools, ANulInTheCommandStartsNothing) {
  // The NUL must be refused before any process runs: the table stays empty and touch never creates
  // made.
  const auto result = start({{"command", "touch made" + std::string(1, '\0') + "x"}, {"wait_secs", 0}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ToolError::Kind::InvalidArguments);
  EXPECT_EQ(result.error().text(),
            "invalid arguments: cannot start the program for `touch made" + std::string(1, '\0') +
                "x`: an argument holds a NUL character (after `touch made`), which no program can receive");
  EXPECT_TRUE(table->snapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "made"));
}

TEST_F(SessionTools, WaitsEndOnQuietOutputPatternExitOrDeadline) {
  struct Case {
    const char* name;
    const char* command;
    json read;
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
    const char* contains;
  };
  // Each case bounds one read's duration. least shows the wait was not cut short, and most shows
  // it ended by its own rule rather than running the full wait_secs; the colour case shows escape
  // codes inside a word do not stop a pattern match.
  const std::vector<Case> cases = {
      {"quiet after a line", "sleep 0.5; echo one; sleep 600", {{"wait_secs", 10}}, 300ms, 3000ms, "one"},
      {"pattern a second later",
       "sleep 1; echo ready; sleep 600",
       {{"wait_secs", 10}, {"wait_for", "rea+dy"}},
       800ms,
       4000ms,
       "ready"},
      {"pattern through colours",
       "sleep 0.5; printf 're\\033[31mady\\n'; sleep 600",
       {{"wait_secs", 10}, {"wait_for", "ready"}},
       300ms,
       4000ms,
       "ready"},
      {"exit", "sleep 0.5; echo bye", {{"wait_secs", 10}}, 300ms, 4000ms, "[session"},
      {"deadline with steady output",
       "while :; do echo tick; sleep 0.1; done",
       {{"wait_secs", 2}},
       1800ms,
       5000ms,
       "tick"},
      {"wait 0",
       "sleep 1; echo late; sleep 600",
       {{"wait_secs", 0}, {"wait_for", "late"}},
       0ms,
       500ms,
       "(no new output)"},
  };
  for (const Case& c : cases) {
    // Each case gets its own session started with wait 0, so the measured time belongs to the read
    // alone.
    const std::uint32_t id = started(c.command);
    json arguments = c.read;
    arguments["id"] = id;
    const auto begin = Clock::now();
    const std::string answer = text(read(arguments));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    EXPECT_GE(took, c.least) << c.name;
    EXPECT_LE(took, c.most) << c.name;
    EXPECT_NE(answer.find(c.contains), std::string::npos) << c.name << ": " << answer;
  }
  // An exited program's last output and status come with its final read.
  const std::uint32_t id = started("sleep 0.5; echo last; exit 7");
  const auto answer = text(read({{"id", id}, {"wait_secs", 5}}));
  // The final read holds exactly the remaining output and the exit line, with no start header.
  EXPECT_EQ(answer, "last\n\n[session " + std::to_string(id) + " exited with code 7]");
}

TEST_F(SessionTools, SendRiskFollowsTheSessionKindProfileAndPlace) {
  // Each case starts a session under FullAccess, then switches to the case's profile and sends
  // each message in order. Only approval requests made by the last send are counted; earlier sends
  // build the pending line or open quote that the last one completes.
  struct Case {
    const char* name;
    const char* command;      // "" for an interactive shell
    std::vector<json> sends;  // the last one is judged
    PermissionProfile profile;
    bool outside;
    bool asked;
    const char* refused = nullptr;
    const char* shell = nullptr;  // the start's `shell`, when it names one
  };
  const std::vector<Case> cases = {
      {"read line in a shell, inside", "", {{{"input", "ls"}}}, PermissionProfile::Developer, false, false},
      {"read line in a shell, outside", "", {{{"input", "ls"}}}, PermissionProfile::Developer, true, true},
      {"high line in a shell", "", {{{"input", "rm -rf x"}}}, PermissionProfile::Developer, false, true},
      {"line typed in pieces",
       "",
       {{{"input", "r"}, {"newline", false}}, {{"input", "m -rf x"}}},
       PermissionProfile::Developer,
       false,
       true},
      {"pending line submitted by a key",
       "",
       {{{"input", "rm x"}, {"newline", false}}, {{"keys", {"enter"}}}},
       PermissionProfile::Developer,
       false,
       true},
      {"history key then enter", "", {{{"keys", {"up", "enter"}}}}, PermissionProfile::Developer, false, true},
      {"open quote carries over",
       "",
       {{{"input", "echo 'a"}}, {{"input", "'; rm x"}}},
       PermissionProfile::Developer,
       false,
       true},
      {"path outside the workspace", "", {{{"input", "cat /etc/hostname"}}}, PermissionProfile::Developer, false, true},
      {"keys only", "", {{{"keys", {"ctrl_c"}}}}, PermissionProfile::Developer, false, false},
      {"keys only under read-only",
       "",
       {{{"keys", {"ctrl_c"}}}},
       PermissionProfile::ReadOnly,
       false,
       false,
       "error: The device is in the Read-only profile. The user can switch to the Developer profile from the Quorvel "
       "tray menu."},
      {"text to a REPL", "python3", {{{"input", "1+1"}}}, PermissionProfile::Developer, false, true},
      {"text to another program", "cat", {{{"input", "hello"}}}, PermissionProfile::Developer, false, false},
      {"text to another program, outside", "cat", {{{"input", "hello"}}}, PermissionProfile::Developer, true, true},
      {"anything under full access", "", {{{"input", "rm -rf x"}}}, PermissionProfile::FullAccess, true, false},
      // An sh session reads lines as sh does: typographic quotes, which PowerShell would end a
      // string at, are plain characters there (a session without a named shell asks).
      {"sh reading in an sh session",
       "",
       {{{"input", "echo \u201cx\u201d"}}},
       PermissionProfile::Developer,
       false,
       false,
       nullptr,
       "sh"},
      {"both readings without a named shell",
       "",
       {{{"input", "echo \u201cx\u201d"}}},
       PermissionProfile::Developer,
       false,
       true},
      // A repository whose own configuration names a textconv program asks before git can run it.
      {"git in a repository naming a program",
       "",
       {{{"input", "git -C named log -p"}}},
       PermissionProfile::Developer,
       false,
       true},
      {"git in a plain repository",
       "",
       {{{"input", "git -C plain log -p"}}},
       PermissionProfile::Developer,
       false,
       false},
  };
  // Two repositories in the workspace: named gets a diff driver whose textconv runs cat, plain
  // stays bare, so only git -C named log -p can run a program the repository names.
  for (const char* name : {"named", "plain"}) {
    const std::string repo = (dir / name).native();
    ASSERT_EQ(std::system(("git init -q " + repo).c_str()), 0);
  }
  std::ofstream(dir / "named/.git/config", std::ios::app) << "[diff \"conv\"]\n\ttextconv = cat\n";
  test::TempDir outside_dir;
  for (const Case& c : cases) {
    // The start always runs under FullAccess, so only the sends are judged by the case's profile.
    context = make_context(PermissionProfile::FullAccess);
    json arguments = {{"command", c.command}, {"wait_secs", 0}};
    if (c.shell) arguments["shell"] = c.shell;
    // outside puts the session's folder in a second temporary folder beyond the workspace.
    if (c.outside) arguments["cwd"] = outside_dir.path().string();
    ASSERT_TRUE(start(arguments)) << c.name;
    const std::uint32_t id = table->snapshot().back()->id;
    context = make_context(c.profile);
    std::size_t asked = 0;
    std::string last;
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      json send_arguments = c.sends[i];
      send_arguments["id"] = id;
      send_arguments["wait_secs"] = 0;
      const std::size_t before = approver->requests().size();
      last = text(send(send_arguments));
      // Requests from earlier sends are measured but dropped; only the final send's count is kept.
      if (i + 1 == c.sends.size()) asked = approver->requests().size() - before;
    }
    EXPECT_EQ(asked, c.asked ? 1u : 0u) << c.name;
    if (c.refused) {
      EXPECT_EQ(last, c.refused) << c.name;
    }
    // Stopping each session keeps the open count under the sixteen limit across more than sixteen
    // cases.
    ASSERT_TRUE(stop({{"id", id}})) << c.name;
  }
  // The summary names the text, the session and its label; keys alone leave the quotes empty.
  context = make_context(PermissionProfile::Developer);
  const std::uint32_t id = started("python3 -q");
  // The approver rejects its next request, so the send fails and the summary it was shown can be
  // checked.
  approver->script({ApprovalOutcome::Rejected});
  EXPECT_EQ(text(send({{"id", id}, {"input", "print(1)"}, {"wait_secs", 0}})),
            "error: the user rejected this action; do not retry it unless the user asks");
  // The summary quotes the input and names the session id with its command as the label.
  EXPECT_EQ(approver->requests().back().summary, "Send `print(1)` to session " + std::to_string(id) + " (python3 -q)");
}

TEST_F(SessionTools, SendChecksComeBeforeAnythingIsWritten) {
  // An unknown id fails before anything is written.
  EXPECT_EQ(text(send({{"id", 99}, {"input", "x"}})),
            "error: there is no session 99; process_list shows the open sessions");
  const std::uint32_t id = started("cat");
  // Neither field and an empty input are refused alike.
  EXPECT_EQ(text(send({{"id", id}})), "error: invalid arguments: give `input`, `keys` or both");
  EXPECT_EQ(text(send({{"id", id}, {"input", ""}})), "error: invalid arguments: give `input`, `keys` or both");
  // Only the prefix is compared; the regex library's own message follows it.
  EXPECT_EQ(text(send({{"id", id}, {"input", "x"}, {"wait_for", "["}}))
                .rfind("error: invalid arguments: invalid `wait_for` pattern: ", 0),
            0u);
  // cat echoes what it was sent: the text, then CR from newline, then the keys' bytes.
  const auto echoed = text(send({{"id", id}, {"input", "one"}, {"keys", {"enter"}}, {"wait_secs", 2}}));
  EXPECT_EQ(echoed, "one\n\none\n\n[session " + std::to_string(id) + " running]");
}

TEST_F(SessionTools, LargeSendToAProgramThatDoesNotReadFailsWhileReadsGoOn) {
  // stty raw -echo stops line handling and sleep never reads, so the input queue fills and a
  // megabyte write cannot finish; wait 2 lets ready appear before the send.
  const std::uint32_t id = started("stty raw -echo; echo ready; sleep 600", 2);
  const auto begin = Clock::now();
  auto sending = std::async(std::launch::async, [&] {
    return text(send({{"id", id}, {"input", std::string(1 << 20, 'x')}, {"wait_secs", 0}}));
  });
  // Half a second lets the send get stuck before the read is tried.
  std::this_thread::sleep_for(500ms);
  // The session keeps answering while the send is stuck.
  const auto reading_begin = Clock::now();
  EXPECT_NE(text(read({{"id", id}})).find("[session " + std::to_string(id) + " running]"), std::string::npos);
  // The read must not wait behind the stuck write.
  EXPECT_LE(Clock::now() - reading_begin, 2s);
  // The stuck write gives up with errno 110 instead of blocking for good, and the check below
  // bounds the whole exchange at twenty seconds.
  EXPECT_EQ(sending.get(),
            "error: cannot write to session " + std::to_string(id) + ": Connection timed out (os error 110)");
  EXPECT_LE(Clock::now() - begin, 20s);
}

TEST_F(SessionTools, ListStopAndStoppedShellsTakeTheirBackgroundJobs) {
  EXPECT_EQ(text(list()), "No sessions are open.");
  const std::uint32_t first = started("sleep 600");
  const std::uint32_t shell = started("");
  const auto listed = text(list());
  const std::string cwd = dir.path().string();
  // Each line gives the id, the state, the command or "interactive shell" for an empty one, the
  // folder and a UTC start time in ISO form.
  const std::regex expected("1  running  sleep 600  \\(in " + cwd +
                            ", started \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\)\n" +
                            "2  running  interactive shell  \\(in " + cwd + ", started [^)]+Z\\)");
  EXPECT_TRUE(std::regex_match(listed, expected)) << listed;

  // A background job of the interactive shell goes with it.
  const auto pid_text =
      text(send({{"id", shell}, {"input", "sleep 600 & echo pid=$!"}, {"wait_for", "pid=[0-9]+"}, {"wait_secs", 10}}));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(pid_text, match, std::regex("pid=([0-9]+)"))) << pid_text;
  const pid_t background = std::stoi(match[1]);
  // Stopping the shell must also end the sleep it left running in the background.
  const auto stopped = text(stop({{"id", shell}}));
  EXPECT_EQ(stopped.rfind("Stopped session 2.\n\n", 0), 0u) << stopped;
  EXPECT_TRUE(test::gone_within(background));
  // A second stop finds no session, and unlike send's message this one carries no process_list
  // hint.
  EXPECT_EQ(text(stop({{"id", shell}})), "error: there is no session 2");

  ASSERT_TRUE(stop({{"id", first}}));
  EXPECT_EQ(text(list()), "No sessions are open.");
  // process_list takes no arguments, so any field is refused.
  EXPECT_EQ(text(call(&process_list_call, {{"x", 1}})),
            "error: invalid arguments: unknown field `x`, there are no fields");
  // Ids 1 and 2 were used, so the next start gets 3 although both sessions are gone.
  EXPECT_EQ(started("true"), 3u);  // ids are never reused
}

}  // namespace
}  // namespace quorvel::tools::process
