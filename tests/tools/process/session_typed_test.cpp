// What is typed into a session is judged where it lands: the session's kind comes from the
// program the shell runs, text typed into a program that is not a shell meets the outside-path
// scan, and an interactive shell's lines are judged in the folder the shell is in when they are
// sent. Through process_start and process_send, in the developer and read-only profiles.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "platform/find_in_path.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/process/send.hpp"
#include "tools/process/start.hpp"
#include "tools/process/stop.hpp"

namespace quorvel::tools::process {
namespace {

enum class Gate { Allowed, Asked, Refused };

struct Row {
  const char* name;
  const char* command;       // "" for an interactive shell
  std::vector<json> before;  // sent first (and approved when asked), each waited for
  json judged;               // the send whose gate is checked
  PermissionProfile profile;
  Gate gate;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

constexpr auto kDeveloper = PermissionProfile::Developer;
constexpr auto kReadOnly = PermissionProfile::ReadOnly;

// A line that moves the shell and waits until it has moved: the terminal echoes the typed
// `MOV""ED`, and only the shell's own output reads MOVED.
json moved_by(const std::string& line) {
  return {{"input", line + "; echo MOV\"\"ED"}, {"wait_for", "MOVED"}, {"wait_secs", 10}};
}
json typed(const std::string& text) { return {{"input", text}}; }
// A command that the shell has started in the foreground (it has printed STARTED) and that then
// runs `then` in its place.
json started_then(const std::string& then) {
  return {{"input", "sh -c 'echo STAR\"\"TED; exec " + then + "'"}, {"wait_for", "STARTED"}, {"wait_secs", 10}};
}

class TypedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace is a folder of the scratch folder, so `..` leaves it for a place that exists.
    std::filesystem::create_directories(root / "sub");
    std::ofstream(dir / "secret.txt") << "secret\n";
    std::ofstream(root / "inside.txt") << "inside\n";
    // A program of the workspace that is python3 under another name.
    const auto python = platform::find_in_path("python3", "/usr/bin:/bin");
    ASSERT_TRUE(python.has_value());
    std::filesystem::create_symlink(*python, root / "tool");
    ASSERT_EQ(std::system(("git init -q " + (root / "named").native()).c_str()), 0);
    std::ofstream(root / "named/.git/config", std::ios::app) << "[diff \"conv\"]\n\ttextconv = cat\n";
  }

  ToolCallResult call(asio::awaitable<ToolCallResult> (*handler)(std::shared_ptr<SessionTable>, const ToolContext&,
                                                                 json),
                      const ToolContext& context, json arguments) {
    return runtime.block_on(handler(table, context, std::move(arguments)));
  }

  test::TempDir dir;
  std::filesystem::path root = dir / "work";
  common::Runtime runtime{2};
  std::shared_ptr<test::RecordingApprover> approver =
      std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);
  std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>();
};

class TypedWhereItLands : public TypedFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(TypedWhereItLands, GateOfTheJudgedSend) {
  const Row& row = GetParam();
  const ToolContext context = test::make_tool_context(row.profile, {root}, approver);
  // The start and the sends before the judged one run in full access: only the judged send is
  // gated.
  const ToolContext starter = test::make_tool_context(PermissionProfile::FullAccess, {root}, approver);
  json start = {{"wait_secs", 0}, {"shell", "sh"}};
  if (*row.command != '\0') start["command"] = row.command;
  auto started = call(&process_start_call, starter, start);
  ASSERT_TRUE(started) << started.error().text();
  const std::uint32_t id = table->snapshot().back()->id;
  for (json send : row.before) {
    send["id"] = id;
    if (!send.contains("wait_secs")) send["wait_secs"] = 1;
    auto sent = call(&process_send_call, starter, send);
    ASSERT_TRUE(sent) << send.dump() << ": " << sent.error().text();
    if (send.contains("wait_for")) {
      ASSERT_NE(sent->text.find(send["wait_for"].get<std::string>()), std::string::npos) << sent->text;
    }
  }
  json judged = row.judged;
  judged["id"] = id;
  judged["wait_secs"] = 0;
  const std::size_t before = approver->requests().size();
  auto result = call(&process_send_call, context, judged);
  const std::size_t asked = approver->requests().size() - before;
  switch (row.gate) {
    case Gate::Allowed:
      EXPECT_EQ(asked, 0u);
      EXPECT_TRUE(result) << result.error().text();
      break;
    case Gate::Asked: EXPECT_EQ(asked, 1u); break;
    case Gate::Refused:
      EXPECT_EQ(asked, 0u);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().text().starts_with("The device is in the Read-only profile")) << result.error().text();
      break;
  }
  ASSERT_TRUE(call(&process_stop_call, starter, {{"id", id}}));
}

// The program word as the shell reads it: each of these runs python3 (or another REPL), whose
// every text is high and asked in developer.
INSTANTIATE_TEST_SUITE_P(
    ProgramWord, TypedWhereItLands,
    ::testing::Values(Row{"quoted", "'python3'", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      Row{"partly_quoted", "\"py\"thon3", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      Row{"after_an_assignment", "X=1 python3", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      Row{"through_env", "env -i A=1 python3", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      Row{"through_timeout", "timeout 100 python3", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      Row{"through_nice", "nice -n 5 python3", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      Row{"through_stdbuf", "stdbuf -oL python3", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      Row{"through_exec", "exec python3", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      Row{"in_a_subshell", "(python3)", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      Row{"from_a_variable", "$PY", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      // Found as the system finds it, an interpreter the catalogue lacks, and a
                      // command string the shell runs.
                      Row{"a_link_to_python3", "./tool", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      Row{"ipython3", "ipython3", {}, typed("1+1"), kDeveloper, Gate::Asked},
                      Row{"through_eval", "eval 'python3 -q'", {}, typed("1+1"), kDeveloper, Gate::Asked}),
    [](const auto& info) { return std::string(info.param.name); });

// Text typed into another program (cat stands for a pager or an editor): a name that can leave
// the folder asks, also when it is typed in pieces.
INSTANTIATE_TEST_SUITE_P(
    OtherProgramText, TypedWhereItLands,
    ::testing::Values(
        Row{"pager_shell_escape", "cat", {}, typed("!cat ../secret.txt; touch ../pwned"), kDeveloper, Gate::Asked},
        Row{"repl_style_open", "cat", {}, typed("print(open('../secret.txt').read())"), kDeveloper, Gate::Asked},
        Row{"absolute_path", "cat", {}, typed(":e /etc/passwd"), kDeveloper, Gate::Asked},
        Row{"home", "cat", {}, typed(":e ~/.bashrc"), kDeveloper, Gate::Asked},
        Row{"variable", "cat", {}, typed("$HOME/x"), kDeveloper, Gate::Asked},
        Row{"percent_variable", "cat", {}, typed("%USERPROFILE%"), kDeveloper, Gate::Asked},
        Row{"in_pieces",
            "cat",
            {{{"input", "!cat ."}, {"newline", false}}},
            typed("./secret.txt"),
            kDeveloper,
            Gate::Asked}),
    [](const auto& info) { return std::string(info.param.name); });

// An interactive shell's lines are judged in the folder the shell is in now.
INSTANTIATE_TEST_SUITE_P(
    LiveFolder, TypedWhereItLands,
    ::testing::Values(
        Row{"after_cd_out_developer", "", {moved_by("cd ..")}, typed("cat secret.txt"), kDeveloper, Gate::Asked},
        Row{"after_cd_out_read_only", "", {moved_by("cd ..")}, typed("cat secret.txt"), kReadOnly, Gate::Asked},
        Row{"after_cd_in_developer", "", {moved_by("cd sub")}, typed("cat ../inside.txt"), kDeveloper, Gate::Allowed},
        Row{"after_cd_in_read_only", "", {moved_by("cd sub")}, typed("cat ../inside.txt"), kReadOnly, Gate::Allowed},
        Row{"git_in_the_repository_cd_reached_developer",
            "",
            {moved_by("cd named")},
            typed("git log -p"),
            kDeveloper,
            Gate::Asked},
        Row{"git_in_the_repository_cd_reached_read_only",
            "",
            {moved_by("cd named")},
            typed("git log -p"),
            kReadOnly,
            Gate::Refused},
        Row{"a_shell_started_in_the_shell_moves",
            "",
            {typed("bash --norc"), moved_by("cd ..")},
            typed("cat secret.txt"),
            kDeveloper,
            Gate::Asked},
        Row{"the_shell_has_exited", "", {{{"input", "exit"}, {"wait_secs", 5}}}, typed("ls"), kReadOnly, Gate::Asked},
        // Text reaches the shell only while the shell has the terminal: a pager in front reads
        // it ("E" in less opens a file), a running command holds it until the folder may have
        // changed, and a shell in a session of its own reads it unseen.
        Row{"while_less_has_the_terminal",
            "",
            {{{"input", "less inside.txt"}, {"wait_for", "END"}, {"wait_secs", 10}}},
            typed("cat E../../secret.txt"),
            kDeveloper,
            Gate::Asked},
        Row{"behind_a_running_command",
            "",
            {started_then("sleep 30"), {{"input", "cd .."}, {"wait_secs", 0}}},
            typed("cat secret.txt"),
            kDeveloper,
            Gate::Asked},
        Row{"a_shell_in_a_session_of_its_own",
            "",
            {{{"input", "setsid -w sh -c 'echo STAR\"\"TED; exec sh'"}, {"wait_for", "STARTED"}, {"wait_secs", 10}},
             moved_by("cd ..")},
            typed("cat secret.txt"),
            kDeveloper,
            Gate::Asked}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TypedFixture, TheQuestionNamesTheProgramThatHasTheTerminal) {
  const ToolContext starter = test::make_tool_context(PermissionProfile::FullAccess, {root}, approver);
  const ToolContext developer = test::make_tool_context(kDeveloper, {root}, approver);
  ASSERT_TRUE(call(&process_start_call, starter, {{"wait_secs", 0}, {"shell", "sh"}}));
  const std::uint32_t id = table->snapshot().back()->id;
  // less has drawn its screen: it runs, in the foreground.
  ASSERT_TRUE(call(&process_send_call, starter,
                   {{"id", id}, {"input", "less inside.txt"}, {"wait_for", "END"}, {"wait_secs", 10}}));
  const std::size_t before = approver->requests().size();
  (void)call(&process_send_call, developer, {{"id", id}, {"input", "ls"}, {"wait_secs", 0}});
  ASSERT_GT(approver->requests().size(), before);
  EXPECT_EQ(approver->requests().back().summary,
            fmt::format("Send `ls` to session {} (interactive shell), where `less` has the terminal", id));
  ASSERT_TRUE(call(&process_stop_call, starter, {{"id", id}}));
}

TEST_F(TypedFixture, AProgramThatIsNoShellEndsItsLineAtEnter) {
  // What was typed before an Enter (or a Ctrl-C) is not scanned again, open quote or not: only
  // the send that names a place outside asks.
  const ToolContext starter = test::make_tool_context(PermissionProfile::FullAccess, {root}, approver);
  const ToolContext developer = test::make_tool_context(kDeveloper, {root}, approver);
  ASSERT_TRUE(call(&process_start_call, starter, {{"command", "cat"}, {"wait_secs", 0}}));
  const std::uint32_t id = table->snapshot().back()->id;
  const std::vector<std::pair<json, bool>> sends = {
      {{{"input", "don't cat ../x"}}, true},
      {{{"input", "hello"}}, false},
      {{{"input", "see ."}, {"newline", false}, {"keys", {"ctrl_c"}}}, false},
      {{{"input", "./x"}}, false},
  };
  for (const auto& [send, asks] : sends) {
    json arguments = send;
    arguments["id"] = id;
    arguments["wait_secs"] = 0;
    const std::size_t before = approver->requests().size();
    // Ctrl-C ends cat itself, so the last write may fail: only the gate is looked at.
    (void)call(&process_send_call, developer, arguments);
    EXPECT_EQ(approver->requests().size() - before, asks ? 1u : 0u) << arguments.dump();
  }
  ASSERT_TRUE(call(&process_stop_call, starter, {{"id", id}}));
}

TEST_F(TypedFixture, SixteenShellsJudgedAtOnceEachInItsOwnFolder) {
  // Every other shell has left the workspace; the same line sent to all sixteen at once asks for
  // exactly those.
  const ToolContext starter = test::make_tool_context(PermissionProfile::FullAccess, {root}, approver);
  const ToolContext developer = test::make_tool_context(kDeveloper, {root}, approver);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(call(&process_start_call, starter, {{"wait_secs", 0}, {"shell", "sh"}}));
    ids.push_back(table->snapshot().back()->id);
    if (i % 2 == 1) {
      json move = moved_by("cd ..");
      move["id"] = ids.back();
      auto moved = call(&process_send_call, starter, move);
      ASSERT_TRUE(moved && moved->text.find("MOVED") != std::string::npos);
    }
  }
  const std::size_t before = approver->requests().size();
  std::vector<std::future<ToolCallResult>> sends;
  for (const std::uint32_t id : ids) {
    sends.push_back(
        asio::co_spawn(runtime.executor(),
                       process_send_call(table, developer, {{"id", id}, {"input", "cat secret.txt"}, {"wait_secs", 0}}),
                       asio::use_future));
  }
  for (auto& send : sends) EXPECT_TRUE(send.get());
  const auto requests = approver->requests();
  std::set<std::string> asked;
  for (std::size_t i = before; i < requests.size(); ++i) asked.insert(requests[i].summary);
  std::set<std::string> expected;
  for (std::size_t i = 1; i < ids.size(); i += 2) {
    expected.insert(fmt::format("Send `cat secret.txt` to session {} (interactive shell)", ids[i]));
  }
  EXPECT_EQ(asked, expected);
  for (const std::uint32_t id : ids) ASSERT_TRUE(call(&process_stop_call, starter, {{"id", id}}));
}

}  // namespace
}  // namespace quorvel::tools::process
