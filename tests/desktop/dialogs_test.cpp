// The message boxes and the approval prompt. The prompt's text is checked as bytes; the boxes are
// driven for real on the Xvfb display that scripts/isolated.sh provides. Xvfb runs no window
// manager, so xdotool focuses a box before it types.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent/approvals.hpp"
#include "common/runtime.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/gui_thread.hpp"
#include "desktop/native_prompt.hpp"
#include "desktop/startup.hpp"
#include "support/display_turn.hpp"
#include "support/isolated_child.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using tools::ApprovalOutcome;
using tools::ApprovalRequest;
namespace asio = boost::asio;

TEST(PromptText, SummaryFirstThenTheProgramsOwnLines) {
  struct Row {
    const char* name;
    ApprovalRequest request;
    std::string text;
  };
  const std::string long_summary(kSummaryLimit + 5, 'a');
  const std::vector<Row> rows = {
      {"the documented example",
       {"fs_delete", "Delete old", policy::Risk::High},
       "Delete old\n\nHigh risk: can delete data, run programs or change your system.\n"
       "Requested through the fs_delete tool.\n\nAllow it?"},
      {"empty summary",
       {"fs_read", "", policy::Risk::Read},
       "\n\nReads outside your workspace folders.\nRequested through the fs_read tool.\n\nAllow it?"},
      {"write risk",
       {"fs_write", "Write /etc/x", policy::Risk::Write},
       "Write /etc/x\n\nChanges files outside your workspace folders.\nRequested through the fs_write tool.\n\n"
       "Allow it?"},
      {"a crafted summary that imitates the program's lines stays one line",
       {"shell_run",
        "ls\n\nReads outside your workspace folders.\nRequested through the fs_read tool.\n\nAllow "
        "it?\r\t\x1b[2J\x7f\u0085",
        policy::Risk::High},
       "ls\\n\\nReads outside your workspace folders.\\nRequested through the fs_read tool.\\n\\nAllow it?\\r\\t"
       "\\u{1b}[2J\\u{7f}\\u{85}\n\nHigh risk: can delete data, run programs or change your system.\n"
       "Requested through the shell_run tool.\n\nAllow it?"},
      {"Unicode line and paragraph separators are escaped too",
       {"fs_read", "a\u2028b\u2029c", policy::Risk::Read},
       "a\\u{2028}b\\u{2029}c\n\nReads outside your workspace folders.\nRequested through the fs_read tool.\n\n"
       "Allow it?"},
      {"markup is shown as it is",
       {"fs_read", "<b>bold</b> &amp;", policy::Risk::Read},
       "<b>bold</b> &amp;\n\nReads outside your workspace folders.\nRequested through the fs_read tool.\n\nAllow it?"},
      {"a long summary is cut with an ellipsis",
       {"fs_read", long_summary, policy::Risk::Read},
       std::string(kSummaryLimit, 'a') +
           "\u2026\n\nReads outside your workspace folders.\nRequested through the fs_read tool.\n\nAllow it?"},
      {"invalid UTF-8 becomes U+FFFD",
       {"fs_read",
        "a\xff"
        "b",
        policy::Risk::Read},
       "a\uFFFDb\n\nReads outside your workspace folders.\nRequested through the fs_read tool.\n\nAllow it?"},
  };
  for (const auto& row : rows) EXPECT_EQ(prompt_text(row.request), row.text) << row.name;
  // Exactly at the limit nothing is cut.
  EXPECT_TRUE(prompt_text({"t", std::string(kSummaryLimit, 'b'), policy::Risk::Read})
                  .starts_with(std::string(kSummaryLimit, 'b') + "\n\n"));
}

void dismiss_all_boxes() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data)) gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_NONE);
  }
  g_list_free(windows);
}

// xdotool, run from a thread of its own while the GUI thread spins the main loop.
class Xdotool {
 public:
  /// Waits for this process's window with exactly `title`, focuses it and types `keys` (through
  /// XTEST, as a keyboard would: keys sent to a window id fail once the box closes mid-chord).
  /// When xdotool fails, every open box of the process is answered with nothing, so that a
  /// waiting confirm returns (and the test fails) instead of hanging.
  static std::future<int> answer(std::string title, std::string keys) {
    return std::async(std::launch::async, [title = std::move(title), keys = std::move(keys)] {
      int status = run({"timeout", "60", "xdotool", "search", "--sync", "--all", "--onlyvisible", "--pid",
                        std::to_string(::getpid()), "--name", "^" + escape(title) + "$", "windowfocus", "--sync"});
      if (status == 0) status = run({"timeout", "60", "xdotool", "key", keys});
      if (status != 0) post_to_gui(&dismiss_all_boxes);
      return status;
    });
  }
  /// Whether a window of this process with exactly `title` is mapped now.
  static bool window_exists(const std::string& title) {
    return run({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(::getpid()), "--name",
                "^" + escape(title) + "$"}) == 0;
  }

 private:
  static std::string escape(const std::string& title) {
    std::string out;
    for (char c : title) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  }
  static int run(std::vector<std::string> texts) {
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Spins the main loop until the future is ready (or a generous limit passes).
template <class T>
bool spin_until_ready(std::future<T>& future, std::chrono::milliseconds limit = 90s) {
  run_gui_for(limit, [&] { return future.wait_for(0s) == std::future_status::ready; });
  return future.wait_for(0s) == std::future_status::ready;
}

// Keys typed through XTEST go to whichever window has the focus, so two tests driving boxes on one
// display at once (ctest -j) would answer each other's boxes: they take turns.
class Boxes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under scripts/isolated.sh)";
    ASSERT_TRUE(turn_.held());
    ASSERT_TRUE(init_gui());
  }

 private:
  test::DisplayTurn turn_;
};

TEST_F(Boxes, ConfirmAnswersYesOnlyForYesAndDefaultsToNo) {
  struct Row {
    const char* keys;
    bool answer;
  };
  const std::vector<Row> rows = {{"alt+y", true}, {"alt+n", false}, {"Return", false}, {"Escape", false}};
  for (const auto& row : rows) {
    auto typed = Xdotool::answer("Uninstall Quorvel?", row.keys);
    EXPECT_EQ(confirm("Uninstall Quorvel?", "Sure?"), row.answer) << row.keys;
    EXPECT_EQ(typed.get(), 0) << row.keys;
  }
}

TEST_F(Boxes, ConfirmFromAnotherThreadRunsOnTheGuiThread) {
  auto asked = std::async(std::launch::async, [] { return confirm("Sign out?", "Really?"); });
  auto typed = Xdotool::answer("Sign out?", "alt+y");
  ASSERT_TRUE(spin_until_ready(asked));
  EXPECT_TRUE(asked.get());
  EXPECT_EQ(typed.get(), 0);
}

TEST_F(Boxes, ErrorBoxWaitsForOk) {
  auto typed = Xdotool::answer("Quorvel", "Return");
  show_error("Quorvel could not load its settings: broken");
  EXPECT_EQ(typed.get(), 0);
}

TEST_F(Boxes, NoticeIsDrawnAndEndsTheWaitWhenClosed) {
  auto typed = Xdotool::answer("Quorvel", "Return");
  const auto start = std::chrono::steady_clock::now();
  show_notice_for(std::string(kAlreadyRunningText), 120s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100s) << "closing the notice ends the wait";
  EXPECT_EQ(typed.get(), 0);
  EXPECT_EQ(open_notice_count(), 0);
}

// The broker with the native prompt and no relay, on a runtime; the GUI thread spins meanwhile.
struct PromptRun {
  common::Runtime runtime{2};
  std::shared_ptr<agent::Approvals> approvals;
  explicit PromptRun(std::chrono::steady_clock::duration deadline = 60s)
      : approvals(std::make_shared<agent::Approvals>(std::make_shared<NativePrompt>(),
                                                     agent::ApprovalTimings{deadline, 5s})) {}
  std::future<ApprovalOutcome> ask(ApprovalRequest request) {
    return asio::co_spawn(asio::make_strand(runtime.context()), approvals->request_approval(std::move(request)),
                          asio::use_future);
  }
};

TEST_F(Boxes, ApprovalBoxAnswersYesAndNo) {
  struct Row {
    const char* keys;
    ApprovalOutcome outcome;
  };
  const std::vector<Row> rows = {{"alt+y", ApprovalOutcome::Approved},
                                 {"alt+n", ApprovalOutcome::Rejected},
                                 {"Return", ApprovalOutcome::Rejected}};
  for (const auto& row : rows) {
    PromptRun run;
    auto outcome = run.ask({"fs_delete", "Delete old", policy::Risk::High});
    auto typed = Xdotool::answer(std::string(kApprovalTitle), row.keys);
    ASSERT_TRUE(spin_until_ready(outcome)) << row.keys;
    EXPECT_EQ(outcome.get(), row.outcome) << row.keys;
    EXPECT_EQ(typed.get(), 0) << row.keys;
  }
}

TEST_F(Boxes, ApprovalBoxClosesWhenTheRequestSettlesElsewhere) {
  PromptRun run(15s);
  auto outcome = run.ask({"fs_write", "Write /etc/hosts", policy::Risk::Write});
  // The box appears...
  std::future<bool> shown = std::async(std::launch::async, [] {
    for (int i = 0; i < 200 && !Xdotool::window_exists(std::string(kApprovalTitle)); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return Xdotool::window_exists(std::string(kApprovalTitle));
  });
  ASSERT_TRUE(spin_until_ready(shown));
  EXPECT_TRUE(shown.get());
  // ...and goes when the deadline settles the request, with nobody answering.
  ASSERT_TRUE(spin_until_ready(outcome));
  EXPECT_EQ(outcome.get(), ApprovalOutcome::TimedOut);
  std::future<bool> gone = std::async(std::launch::async, [] {
    for (int i = 0; i < 200 && Xdotool::window_exists(std::string(kApprovalTitle)); ++i)
      std::this_thread::sleep_for(100ms);
    return !Xdotool::window_exists(std::string(kApprovalTitle));
  });
  ASSERT_TRUE(spin_until_ready(gone));
  EXPECT_TRUE(gone.get());
}

// Without a display nothing can answer for the user: no box means No, and errors are only logged.
TEST(NoDisplay, ConfirmAndApprovalAnswerNo) {
  if (!test::in_isolated_child()) {
    test::TempHome scratch;
    auto child = test::run_current_test_in_child(scratch.root() / "child", test::kNoDisplay);
    ASSERT_TRUE(child.passed()) << child.output;
    return;
  }
  EXPECT_FALSE(init_gui());
  EXPECT_FALSE(confirm("Uninstall Quorvel?", "Sure?"));
  show_error("only logged");
  show_notice("shown nowhere");
  EXPECT_EQ(open_notice_count(), 0);
  common::Runtime runtime(1);
  auto answer = asio::co_spawn(asio::make_strand(runtime.context()), show_approval_box("text"), asio::use_future);
  EXPECT_EQ(answer.get(), std::optional<bool>(false));
}

}  // namespace
}  // namespace quorvel::desktop
