// The tray's event loop on the GUI thread: order of delivery from any thread, events held back
// while a modal loop runs, two quick clicks acting once, no delivery after the end; and the whole
// tray (run_tray) on the Xvfb display until the controller's Exit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "desktop/gui_thread.hpp"
#include "desktop/tray_loop.hpp"
#include "support/display_turn.hpp"
#include "support/isolated_child.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

// Turns an event into a short string so a whole delivery sequence compares as one vector; any
// alternative not matched above is reported as "exit".
std::string describe(const UiEvent& event) {
  if (const auto* menu = std::get_if<UiEvent::Menu>(&event.value)) return "menu " + menu->id;
  if (const auto* status = std::get_if<UiEvent::Status>(&event.value)) return "status " + status_text(status->state);
  if (std::holds_alternative<UiEvent::Reload>(event.value)) return "reload";
  return "exit";
}

UiEvent click(std::string id) { return UiEvent{UiEvent::Menu{std::move(id)}}; }

// Runs a nested main loop for `time`, as a modal box does.
void run_nested(std::chrono::milliseconds time) {
  // The timer is added to the default context, which this nested loop iterates, so it ends the
  // nested run after `time` even while the outer loop is still inside a dispatch.
  GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(time.count()),
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        // Returning G_SOURCE_REMOVE makes the timer fire once, so it is not called again after the
        // nested loop is unreferenced.
        return G_SOURCE_REMOVE;
      },
      nested, nullptr);
  g_main_loop_run(nested);
  g_main_loop_unref(nested);
}

// A loop whose handler records what it gets; `modal_on` opens a nested loop for that click.
struct Recorder {
  // Every delivery in order, starting with "started" from the loop's start callback.
  std::vector<std::string> seen;
  // True only while a nested loop opened by this handler or by the test is running.
  bool in_modal = false;
  // Set if the loop hands the handler an event re-entrantly while `in_modal` is true.
  bool delivered_in_modal = false;
  std::string modal_on;
  std::function<void()> during_modal;

  TrayLoop::Handler handler() {
    return {[this] { seen.push_back("started"); },
            [this](const UiEvent& event) {
              if (in_modal) delivered_in_modal = true;
              seen.push_back(describe(event));
              // A click on `modal_on` opens a nested loop, as a picker box would; `during_modal`
              // posts from another thread while it spins, and it is joined before `in_modal` is
              // cleared, so every one of those posts happens during the modal.
              if (!modal_on.empty() && event == click(modal_on)) {
                in_modal = true;
                std::thread poster(during_modal);
                run_nested(300ms);
                poster.join();
                in_modal = false;
              }
              // Only Exit ends the loop; every other event leaves it waiting for more.
              return std::holds_alternative<UiEvent::Exit>(event.value) ? LoopControl::Exit : LoopControl::Wait;
            }};
  }
};

TEST(TrayLoop, DeliversInOrderFromAnyThreadAndNothingAfterTheEnd) {
  test::DisplayTurn turn;
  if (!init_gui()) GTEST_SKIP() << "no display";
  auto loop = make_tray_loop();
  Recorder recorder;
  // Posting before start succeeds and the event is held, so it is delivered just after "started".
  EXPECT_TRUE(loop->post(UiEvent{UiEvent::Status{LinkState::connecting()}}));  // before the loop runs: waits
  loop->start(recorder.handler());
  std::thread poster([&] {
    for (int i = 0; i < 20; ++i) loop->post(click("item-" + std::to_string(i)));
    loop->post(UiEvent{UiEvent::Reload{}});
    loop->post(UiEvent{UiEvent::Exit{}});
    // Posted after Exit; it must never show up in `seen`.
    loop->post(click("after the end"));
  });
  run_gui_for(10s, [&] { return loop->ended(); });
  poster.join();
  // Runs the main loop 100 ms longer with a condition that is never true, so a stray late delivery
  // would land in `seen` before the check.
  run_gui_for(100ms, [] { return false; });

  std::vector<std::string> expected = {"started", "status Connecting\u2026"};
  for (int i = 0; i < 20; ++i) expected.push_back("menu item-" + std::to_string(i));
  expected.push_back("reload");
  expected.push_back("exit");
  EXPECT_EQ(recorder.seen, expected);
  // Once the loop has ended, post refuses every event, Exit included.
  EXPECT_FALSE(loop->post(click("later")));
  EXPECT_FALSE(loop->post(UiEvent{UiEvent::Exit{}}));
}

TEST(TrayLoop, TwoQuickClicksOnOneItemActOnce) {
  test::DisplayTurn turn;
  if (!init_gui()) GTEST_SKIP() << "no display";
  auto loop = make_tray_loop();
  Recorder recorder;
  loop->start(recorder.handler());
  // The second quit is dropped because the first is still pending, and the third likewise, since
  // quit has not been handled yet when it arrives.
  loop->post(click("quit"));
  loop->post(click("quit"));
  loop->post(click("dashboard"));
  loop->post(click("quit"));
  run_gui_for(2s, [&] { return recorder.seen.size() >= 3; });
  run_gui_for(100ms, [] { return false; });
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"started", "menu quit", "menu dashboard"}));
  // Once handled, the next click on it counts again.
  loop->post(click("quit"));
  run_gui_for(2s, [&] { return recorder.seen.size() >= 4; });
  EXPECT_EQ(recorder.seen.back(), "menu quit");
}

TEST(TrayLoop, EventsWaitWhileTheHandlersBoxIsOpen) {
  test::DisplayTurn turn;
  if (!init_gui()) GTEST_SKIP() << "no display";
  auto loop = make_tray_loop();
  Recorder recorder;
  recorder.modal_on = "add folder";
  recorder.during_modal = [&] {
    std::this_thread::sleep_for(50ms);
    loop->post(UiEvent{UiEvent::Status{LinkState::offline()}});
    loop->post(click("add folder"));  // the same item again while its picker is open: dropped
    loop->post(click("quit"));
  };
  loop->start(recorder.handler());
  loop->post(click("add folder"));
  run_gui_for(5s, [&] { return recorder.seen.size() >= 4; });
  run_gui_for(100ms, [] { return false; });
  // Nothing arrives while the picker's loop runs; the status and quit posted then come after the
  // handler returns, in the order they were posted.
  EXPECT_FALSE(recorder.delivered_in_modal);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"started", "menu add folder", "status Offline \u00b7 reconnecting",
                                                     "menu quit"}));
}

TEST(TrayLoop, EventsWaitWhileAnotherModalLoopRuns) {
  test::DisplayTurn turn;
  if (!init_gui()) GTEST_SKIP() << "no display";
  auto loop = make_tray_loop();
  Recorder recorder;
  loop->start(recorder.handler());
  run_gui_for(1s, [&] { return !recorder.seen.empty(); });
  // An approval box of the runtime opens its own nested loop on the GUI thread.
  bool modal_done = false;
  // The nested loop is opened by a task on the GUI thread rather than by the handler, so the loop
  // must also hold events back for modal loops it did not start.
  post_to_gui([&] {
    recorder.in_modal = true;
    std::thread poster([&] { loop->post(click("sign in")); });
    run_nested(300ms);
    poster.join();
    recorder.in_modal = false;
    modal_done = true;
  });
  run_gui_for(5s, [&] { return modal_done && recorder.seen.size() >= 2; });
  EXPECT_FALSE(recorder.delivered_in_modal);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"started", "menu sign in"}));
}

TEST(TrayLoop, TheWholeTrayRunsUntilExit) {
  test::DisplayTurn turn;
  if (!init_gui()) GTEST_SKIP() << "no display";
  test::TempHome home;
  agent::Settings settings;
  settings.relay = "https://relay.example";
  ASSERT_TRUE(agent::save_settings(settings));
  auto loop = make_tray_loop();
  auto commands = make_command_queue();
  // The controller posts a sign-in wait, online, an id no menu item has, then Exit after 300 ms;
  // the unknown click must not put any command on the queue.
  std::thread controller([loop] {
    loop->post(UiEvent{UiEvent::Status{LinkState::waiting_for_sign_in("C0DE")}});
    loop->post(UiEvent{UiEvent::Status{LinkState::online("ada")}});
    loop->post(click("quorvel-item-unknown"));
    std::this_thread::sleep_for(300ms);
    loop->post(UiEvent{UiEvent::Exit{}});
  });
  EXPECT_EQ(run_tray(settings, commands, loop), 0);
  controller.join();
  EXPECT_TRUE(loop->ended());
  EXPECT_FALSE(loop->post(UiEvent{UiEvent::Reload{}}));
  EXPECT_FALSE(commands->try_pop());
}

TEST(TrayLoop, WithoutADisplayTheTrayAsksToQuitAndTheLoopStillEnds) {
  // The parent runs this same test again in a child with no display and a scratch home; only the
  // child reaches the checks below.
  if (!test::in_isolated_child()) {
    test::TempDir scratch;
    const auto child = test::run_current_test_in_child(scratch / "home", test::kNoDisplay);
    EXPECT_TRUE(child.passed()) << child.output;
    return;
  }
  ASSERT_FALSE(init_gui());
  agent::Settings settings;
  settings.relay = "https://relay.example";
  auto loop = make_tray_loop();
  auto commands = make_command_queue();
  // The controller's part: on Quit it posts Exit.
  std::atomic<bool> quit_seen{false};
  std::thread controller([&] {
    // Polls up to 500 times at 10 ms, about 5 s, for Quit, and posts Exit either way, so run_tray
    // returns even if Quit never comes.
    for (int i = 0; i < 500 && !quit_seen; ++i) {
      if (commands->try_pop() == ControllerCommand::Quit) quit_seen = true;
      std::this_thread::sleep_for(10ms);
    }
    loop->post(UiEvent{UiEvent::Exit{}});
  });
  EXPECT_EQ(run_tray(settings, commands, loop), 0);
  controller.join();
  EXPECT_TRUE(quit_seen);
  EXPECT_TRUE(loop->ended());
}

}  // namespace
}  // namespace quorvel::desktop
