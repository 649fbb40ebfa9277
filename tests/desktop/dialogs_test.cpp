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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "agent/approvals.hpp"
#include "common/runtime.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/end_signals.hpp"
#include "desktop/sample_settings.hpp"
#include "desktop/tray_fakes.hpp"
#include "desktop/tray_handler.hpp"
#include "desktop/tray_loop.hpp"
#include "desktop/tray_services_gtk.hpp"
#include "desktop/gui_thread.hpp"
#include "desktop/native_prompt.hpp"
#include "desktop/startup.hpp"
#include "support/box_keys.hpp"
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

// Answers this process's box from a thread of its own while the GUI thread spins the main loop.
// When it cannot (the box never showed, or stayed after its keys), every open box of the process
// is answered with nothing, so that a waiting confirm returns and the test fails instead of hanging.
std::future<::testing::AssertionResult> answer(std::string title, std::string keys) {
  return std::async(std::launch::async, [title = std::move(title), keys = std::move(keys)] {
    auto answered = test::answer_box(::getpid(), title, keys);
    if (!answered) post_to_gui(&dismiss_all_boxes);
    return answered;
  });
}

// Spins the main loop until the future is ready or `limit` has passed.
template <class T>
::testing::AssertionResult spin_until_ready(std::future<T>& future, std::string_view what,
                                            std::chrono::milliseconds limit = 60s) {
  run_gui_for(limit, [&] { return future.wait_for(0s) == std::future_status::ready; });
  if (future.wait_for(0s) == std::future_status::ready) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what;
}

// Keys typed through XTEST go to whichever window has the focus, so two tests driving boxes on one
// display at once (ctest -j) would answer each other's boxes: they take turns.
class Boxes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under scripts/isolated.sh)";
    ASSERT_TRUE(turn_.held());
    ASSERT_TRUE(init_gui());
    // GTK parses its theme when its settings are first made: here, before any box waits on a limit.
    (void)gtk_settings_get_default();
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
    auto typed = answer("Uninstall Quorvel?", row.keys);
    EXPECT_EQ(confirm("Uninstall Quorvel?", "Sure?"), row.answer) << row.keys;
    EXPECT_TRUE(typed.get()) << row.keys;
  }
}

TEST_F(Boxes, ConfirmFromAnotherThreadRunsOnTheGuiThread) {
  auto asked = std::async(std::launch::async, [] { return confirm("Sign out?", "Really?"); });
  auto typed = answer("Sign out?", "alt+y");
  ASSERT_TRUE(spin_until_ready(asked, "the confirmation asked from another thread"));
  EXPECT_TRUE(asked.get());
  EXPECT_TRUE(typed.get());
}

TEST_F(Boxes, ErrorBoxWaitsForOk) {
  auto typed = answer("Quorvel", "Return");
  show_error("Quorvel could not load its settings: broken");
  EXPECT_TRUE(typed.get());
}

TEST_F(Boxes, NoticeIsDrawnAndEndsTheWaitWhenClosed) {
  auto typed = answer("Quorvel", "Return");
  const auto start = std::chrono::steady_clock::now();
  show_notice_for(std::string(kAlreadyRunningText), 120s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100s) << "closing the notice ends the wait";
  // The notice's window leaves the screen once the loop runs again.
  ASSERT_TRUE(spin_until_ready(typed, "the notice to go"));
  EXPECT_TRUE(typed.get());
  EXPECT_EQ(open_notice_count(), 0);
}

// The broker with the native prompt and no relay, on a runtime; the GUI thread spins meanwhile.
// The broker outlives the runtime, whose end drops a request still waiting.
struct PromptRun {
  std::shared_ptr<agent::Approvals> approvals;
  common::Runtime runtime{2};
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
    auto typed = answer(std::string(kApprovalTitle), row.keys);
    ASSERT_TRUE(spin_until_ready(outcome, "the approval's outcome")) << row.keys;
    EXPECT_EQ(outcome.get(), row.outcome) << row.keys;
    EXPECT_TRUE(typed.get()) << row.keys;
  }
}

TEST_F(Boxes, ApprovalBoxClosesWhenTheRequestSettlesElsewhere) {
  PromptRun run(15s);
  auto outcome = run.ask({"fs_write", "Write /etc/hosts", policy::Risk::Write});
  // The box appears...
  auto shown =
      std::async(std::launch::async, [] { return test::wait_for_box(::getpid(), std::string(kApprovalTitle), 30s); });
  ASSERT_TRUE(spin_until_ready(shown, "the look for the approval box"));
  EXPECT_TRUE(shown.get());
  // ...and goes when the deadline settles the request, with nobody answering.
  ASSERT_TRUE(spin_until_ready(outcome, "the approval's deadline"));
  EXPECT_EQ(outcome.get(), ApprovalOutcome::TimedOut);
  auto gone = std::async(std::launch::async,
                         [] { return test::wait_for_box(::getpid(), std::string(kApprovalTitle), 30s, false); });
  ASSERT_TRUE(spin_until_ready(gone, "the look for the approval box"));
  EXPECT_TRUE(gone.get());
}

// The tray's handler with the real boxes and folder picker (only its icon is a stand-in) and its
// settings in a temporary home.
struct TrayWithRealBoxes {
  test::TempHome home;
  test::FakeTrayBackend backend;
  test::FakeClipboard clipboard;
  test::FakeOpener opener;
  NativeFolderPicker picker;
  CommandQueuePtr commands = make_command_queue();
  std::optional<TrayHandler> handler;

  TrayWithRealBoxes() {
    const agent::Settings settings = settings_with(kDevice, {home.home()});
    EXPECT_TRUE(agent::save_settings(settings));
    handler.emplace(settings, commands, TrayServices{&backend, &native_dialogs(), &clipboard, &opener, &picker});
    handler->on_loop_started();
  }
  const TrayMenu& menu() const { return backend.last->menu; }
  std::string full_access_item() const {
    for (const auto& [id, profile] : menu().profile_items) {
      if (profile == policy::PermissionProfile::FullAccess) return id;
    }
    return "";
  }
  /// A click on `id`, handled on the GUI thread; ready once its action (and its box) has ended.
  std::future<void> click(const std::string& id) {
    auto done = std::make_shared<std::promise<void>>();
    auto handled = done->get_future();
    post_to_gui([this, id, done] {
      backend.last->click(id);
      handler->handle_ui_event(UiEvent{UiEvent::Menu{id}});
      done->set_value();
    });
    return handled;
  }
  std::vector<ControllerCommand> sent() {
    std::vector<ControllerCommand> commands_sent;
    while (auto command = commands->try_pop()) commands_sent.push_back(*command);
    return commands_sent;
  }
};

// The outcomes of the requests that have been settled, in order.
std::vector<ApprovalOutcome> settled(std::vector<std::future<ApprovalOutcome>>& requests,
                                     std::vector<std::optional<ApprovalOutcome>>& seen) {
  seen.resize(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!seen[i] && requests[i].valid() && requests[i].wait_for(0s) == std::future_status::ready) {
      seen[i] = requests[i].get();
    }
  }
  std::vector<ApprovalOutcome> out;
  for (const auto& outcome : seen) {
    if (outcome) out.push_back(*outcome);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A tray box (a confirmation, the folder picker) holds the GUI thread in a modal loop of its own.
// Two approval boxes that open meanwhile each take their own keys: Alt+Y on one approves that
// request alone, Alt+N on the other rejects it, and the tray box stays open and unanswered until
// its own keys close it.
TEST_F(Boxes, ApprovalBoxesTakeTheirOwnKeysWhileATrayBoxIsOpen) {
  struct Row {
    const char* name;
    std::string (*item)(const TrayWithRealBoxes&);
    std::string_view title;
    const char* close_keys;
  };
  const std::vector<Row> rows = {
      {"the full-access confirmation", [](const TrayWithRealBoxes& tray) { return tray.full_access_item(); },
       kFullAccessTitle, "alt+n"},
      {"the folder picker", [](const TrayWithRealBoxes& tray) { return tray.menu().add_folder_item; }, kPickFolderTitle,
       "Escape"},
  };
  const std::string approval(kApprovalTitle);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TrayWithRealBoxes tray;
    const agent::Settings before = tray.handler->tray()->settings;
    PromptRun run;
    auto clicked = tray.click(row.item(tray));
    // The rest from a thread of its own: the GUI thread is held by the tray box's loop.
    struct Seen {
      ::testing::AssertionResult tray_box = ::testing::AssertionFailure();
      ::testing::AssertionResult two_boxes = ::testing::AssertionFailure();
      ::testing::AssertionResult yes_typed = ::testing::AssertionFailure();
      std::vector<ApprovalOutcome> after_yes;
      bool other_box_after_yes = false;
      ::testing::AssertionResult no_typed = ::testing::AssertionFailure();
      std::vector<ApprovalOutcome> after_no;
      bool tray_box_after = false;
      bool click_ended_before = true;
      ::testing::AssertionResult tray_box_typed = ::testing::AssertionFailure();
    };
    auto seen = std::async(std::launch::async, [&] {
      Seen out;
      const std::string title(row.title);
      const pid_t pid = ::getpid();
      out.tray_box = test::wait_for_box(pid, title, 30s);
      if (!out.tray_box) return out;
      std::vector<std::future<ApprovalOutcome>> requests;
      requests.push_back(run.ask({"fs_delete", "Delete old", policy::Risk::High}));
      requests.push_back(run.ask({"fs_write", "Write /etc/hosts", policy::Risk::Write}));
      std::vector<std::optional<ApprovalOutcome>> outcomes;
      const auto wait_settled = [&](std::size_t count) {
        for (int i = 0; i < 300 && settled(requests, outcomes).size() < count; ++i) std::this_thread::sleep_for(100ms);
        return settled(requests, outcomes);
      };
      std::vector<std::string> ids;
      for (int i = 0; i < 300 && (ids = test::shown_boxes(pid, approval)).size() < 2; ++i) {
        std::this_thread::sleep_for(100ms);
      }
      out.two_boxes = ids.size() == 2 ? ::testing::AssertionSuccess()
                                      : ::testing::AssertionFailure() << ids.size() << " approval boxes after 30 s";
      if (!out.two_boxes) return out;
      out.yes_typed = test::answer_window(pid, approval, ids[0], "alt+y");
      out.after_yes = wait_settled(1);
      const auto left = test::shown_boxes(pid, approval);
      out.other_box_after_yes = std::find(left.begin(), left.end(), ids[1]) != left.end();
      out.no_typed = test::answer_window(pid, approval, ids[1], "alt+n");
      out.after_no = wait_settled(2);
      out.tray_box_after = test::box_shown(pid, title);
      out.click_ended_before = clicked.wait_for(0s) == std::future_status::ready;
      out.tray_box_typed = test::answer_box(pid, title, row.close_keys);
      return out;
    });
    const bool done = spin_until_ready(seen, "the boxes to be answered", 180s);
    if (!done) dismiss_all_boxes();
    ASSERT_TRUE(spin_until_ready(clicked, "the tray's click to end", 30s));
    ASSERT_TRUE(done);
    const Seen result = seen.get();
    ASSERT_TRUE(result.tray_box);
    ASSERT_TRUE(result.two_boxes);
    EXPECT_TRUE(result.yes_typed);
    EXPECT_EQ(result.after_yes, std::vector{ApprovalOutcome::Approved}) << "Yes on one box settles that request alone";
    EXPECT_TRUE(result.other_box_after_yes) << "the other approval box stays open";
    EXPECT_TRUE(result.no_typed);
    EXPECT_EQ(result.after_no, (std::vector{ApprovalOutcome::Approved, ApprovalOutcome::Rejected}));
    EXPECT_TRUE(result.tray_box_after) << "the tray box stays open";
    EXPECT_FALSE(result.click_ended_before) << "the tray box stays unanswered";
    EXPECT_TRUE(result.tray_box_typed);
    // The tray box's own answer (No, cancel) changed nothing.
    EXPECT_EQ(tray.handler->tray()->settings.profile, before.profile);
    EXPECT_EQ(tray.handler->tray()->settings.roots, before.roots);
    EXPECT_TRUE(tray.sent().empty());
    auto on_disk = agent::load_settings();
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->profile, before.profile);
  }
}

// SIGTERM, SIGINT and SIGHUP end the tray's loop: an open box is closed as its No or cancel, the
// controller is told Quit (or, without one, the loop ends by itself), and a controller that never
// answers does not hold the end up beyond the limit. Each case in a child of its own: the signal
// handlers and the end of the boxes belong to the whole process.
struct EndingCase {
  enum class Open { Nothing, SignOut, Picker, Approval };
  enum class Controller { None, Answers, Silent };
  const char* name;
  Open open;
  Controller controller;
  int signal_number;
};

void PrintTo(const EndingCase& row, std::ostream* out) { *out << row.name; }

class EndingOnDisplay : public ::testing::TestWithParam<EndingCase> {};

TEST_P(EndingOnDisplay, ASignalClosesTheOpenBoxAndEndsTheLoop) {
  const EndingCase& row = GetParam();
  if (!test::in_isolated_child()) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under scripts/isolated.sh)";
    test::DisplayTurn turn;
    test::TempHome scratch;
    auto child = test::run_current_test_in_child(scratch.root() / "child");
    ASSERT_TRUE(child.passed()) << child.output;
    return;
  }
  ASSERT_TRUE(init_gui());
  TrayWithRealBoxes tray;
  const agent::Settings before = tray.handler->tray()->settings;
  auto loop = make_tray_loop();
  bool forced = false;
  EndSignals ending(
      tray.commands, loop,
      [&] {
        forced = true;
        gtk_main_quit();
      },
      // The watchdog's close limit outlasts every wait of this test (30 s for the box, 30 s for
      // the controller), so a failing check is reached and reported, never cut short.
      3s, 90s);

  // The controller's part: on Quit it posts Exit, or stays silent.
  if (row.controller == EndingCase::Controller::None) tray.commands->close();
  std::vector<ControllerCommand> served;
  std::thread controller([&] {
    if (row.controller == EndingCase::Controller::None) return;
    for (int i = 0; i < 600; ++i) {
      if (auto command = tray.commands->try_pop()) {
        served.push_back(*command);
        if (*command != ControllerCommand::Quit) continue;
        if (row.controller == EndingCase::Controller::Answers) loop->post(UiEvent{UiEvent::Exit{}});
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  PromptRun run;
  std::optional<std::future<ApprovalOutcome>> outcome;
  std::string title;
  switch (row.open) {
    case EndingCase::Open::Nothing: break;
    case EndingCase::Open::SignOut:
      title = kSignOutTitle;
      loop->post(UiEvent{UiEvent::Menu{tray.menu().sign_out_item}});
      break;
    case EndingCase::Open::Picker:
      title = kPickFolderTitle;
      loop->post(UiEvent{UiEvent::Menu{tray.menu().add_folder_item}});
      break;
    case EndingCase::Open::Approval:
      title = kApprovalTitle;
      outcome = run.ask({"fs_delete", "Delete old", policy::Risk::High});
      break;
  }
  // Once the box shows, the signal; then the box must go.
  ::testing::AssertionResult shown = ::testing::AssertionSuccess();
  ::testing::AssertionResult gone = ::testing::AssertionSuccess();
  std::thread signaller([&] {
    if (!title.empty()) shown = test::wait_for_box(::getpid(), title, 30s);
    ::kill(::getpid(), row.signal_number);
    if (!title.empty()) gone = test::wait_for_box(::getpid(), title, 10s, false);
  });
  loop->run({[] {}, [&](const UiEvent& event) { return tray.handler->handle_ui_event(event); }});
  signaller.join();
  controller.join();

  EXPECT_TRUE(shown);
  EXPECT_TRUE(gone);
  EXPECT_EQ(forced, row.controller == EndingCase::Controller::Silent);
  if (row.controller != EndingCase::Controller::None) {
    EXPECT_EQ(served, std::vector<ControllerCommand>{ControllerCommand::Quit}) << "nothing but Quit";
  }
  if (outcome) {
    ASSERT_TRUE(spin_until_ready(*outcome, "the approval's outcome", 30s));
    EXPECT_EQ(outcome->get(), ApprovalOutcome::Rejected);
  }
  // Nothing the box would have changed was changed.
  auto on_disk = agent::load_settings();
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->profile, before.profile);
  EXPECT_EQ(on_disk->roots, before.roots);
  EXPECT_EQ(on_disk->device, before.device);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingOnDisplay,
    ::testing::Values(
        EndingCase{"NoControllerNoBox", EndingCase::Open::Nothing, EndingCase::Controller::None, SIGTERM},
        EndingCase{"NoControllerConfirmationOpen", EndingCase::Open::SignOut, EndingCase::Controller::None, SIGHUP},
        EndingCase{"ConfirmationOpen", EndingCase::Open::SignOut, EndingCase::Controller::Answers, SIGTERM},
        EndingCase{"PickerOpen", EndingCase::Open::Picker, EndingCase::Controller::Answers, SIGINT},
        EndingCase{"ApprovalOpen", EndingCase::Open::Approval, EndingCase::Controller::Answers, SIGTERM},
        EndingCase{"ControllerNeverAnswers", EndingCase::Open::SignOut, EndingCase::Controller::Silent, SIGTERM}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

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
