#include "desktop/clipboard_gtk.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <gtk/gtk.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "common/runtime.hpp"
#include "desktop/gui_thread.hpp"
#include "desktop/screen_xcb.hpp"
#include "support/display_turn.hpp"
#include "support/isolated_child.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/tool_context.hpp"
#include "tools/system/clipboard_read.hpp"
#include "tools/output_limits.hpp"
#include "tools/system/clipboard_write.hpp"
#include "tools/system/screen_capture.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tools::ClipboardFailure;

// Runs `work` on a thread of its own while this, the GUI thread, keeps its main loop going (the
// clipboard jobs run there, and so does serving our clipboard to other programs).
template <class F>
auto while_gui_runs(F work) {
  auto future = std::async(std::launch::async, std::move(work));
  run_gui_for(60s, [&] { return future.wait_for(0s) == std::future_status::ready; });
  return future.get();
}

// A command's standard output, read while the main loop serves the clipboard.
std::string output_of(const std::string& command) {
  return while_gui_runs([command] {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "re");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
    return out;
  });
}

// xclip serves what it was given from a process of its own in the background; it must not keep
// the test's output open (ctest waits for that to close), as it may outlive the test when a
// transfer is left unfinished.
const std::string kXclipIn = "xclip -selection clipboard -i";
const std::string kDetached = ">/dev/null 2>&1";

// An X client that takes the CLIPBOARD selection and then answers nobody.
class SilentOwner {
 public:
  SilentOwner() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    auto* atom = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, 9, "CLIPBOARD"), nullptr);
    if (atom == nullptr) return;
    xcb_set_selection_owner(connection_, window_, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    xcb_aux_sync();
  }
  ~SilentOwner() { xcb_disconnect(connection_); }
  /// Gives the selection up by destroying the window: the clipboard then has no owner at all.
  void leave() {
    xcb_destroy_window(connection_, window_);
    xcb_aux_sync();
  }

 private:
  void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
};

// A clipboard manager as far as GTK can tell: it owns CLIPBOARD_MANAGER and notes whether it was
// asked to save the clipboard (the SAVE_TARGETS conversion that gtk_clipboard_store makes only for
// text marked storable). It answers every request at once, so that the store does not wait.
class ClipboardManager {
 public:
  ClipboardManager() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t manager = atom("CLIPBOARD_MANAGER");
    save_targets_ = atom("SAVE_TARGETS");
    xcb_set_selection_owner(connection_, window_, manager, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    serving_ = std::thread([this] { serve(); });
  }
  ~ClipboardManager() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    xcb_disconnect(connection_);
  }
  bool asked_to_save() const { return asked_to_save_; }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }
  void serve() {
    while (!stop_) {
      xcb_generic_event_t* event = xcb_poll_for_event(connection_);
      if (event == nullptr) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
        if (request->target == save_targets_) asked_to_save_ = true;
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request->time;
        notify.requestor = request->requestor;
        notify.selection = request->selection;
        notify.target = request->target;
        notify.property = request->property;
        xcb_send_event(connection_, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(connection_);
      }
      std::free(event);
    }
  }

  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
  xcb_atom_t save_targets_ = XCB_ATOM_NONE;
  std::atomic<bool> asked_to_save_{false};
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// The session's display has one clipboard and one keyboard focus: tests that use the display take
// turns.
class ClipboardOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under scripts/isolated.sh)";
    ASSERT_TRUE(turn_.held());
    ASSERT_TRUE(init_gui());
    // GTK parses its theme when its settings are first made, on the first clipboard job; under
    // AddressSanitizer (strict_string_checks) on a busy machine that alone took longer than the
    // clipboard's limit. Done here, it counts against no limit.
    (void)gtk_settings_get_default();
  }

  std::optional<std::string> read(ClipboardGtk& clipboard, ClipboardFailure::Kind* kind = nullptr) {
    auto text = while_gui_runs([&] { return clipboard.read_text(); });
    if (!text && kind != nullptr) *kind = text.error().kind;
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }

 private:
  test::DisplayTurn turn_;
};

TEST_F(ClipboardOnDisplay, RoundTripsWithXclipBothWays) {
  ClipboardGtk clipboard;
  const std::string ours = "h\xc3\xa9llo\nclipboard \xf0\x9f\x98\x80";
  auto written = while_gui_runs([&] { return clipboard.write_text(ours); });
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(output_of("xclip -selection clipboard -o"), ours);
  EXPECT_EQ(read(clipboard), ours);

  // xclip owns it from a process of its own, in the background, once it has read its input.
  const std::string theirs = "from xclip \xe2\x9c\x93";
  ASSERT_EQ(std::system(("printf '%s' '" + theirs + "' | " + kXclipIn + " " + kDetached).c_str()), 0);
  std::optional<std::string> got;
  for (int i = 0; i < 50 && got != theirs; ++i) got = read(clipboard);
  EXPECT_EQ(got, theirs);

  // Only an image on it: no text.
  test::TempDir scratch;
  const auto png = scratch / "pixel.png";
  ASSERT_EQ(std::system(("convert -size 2x2 xc:red '" + png.native() + "'").c_str()), 0);
  ASSERT_EQ(std::system((kXclipIn + " -t image/png '" + png.native() + "' " + kDetached).c_str()), 0);
  ClipboardFailure::Kind kind = ClipboardFailure::Kind::Other;
  for (int i = 0; i < 50 && kind != ClipboardFailure::Kind::NoText; ++i) read(clipboard, &kind);
  EXPECT_EQ(kind, ClipboardFailure::Kind::NoText);

  // Nobody owns it: the tool's empty-clipboard text.
  SilentOwner owner;
  owner.leave();
  tools::set_clipboard(std::make_shared<ClipboardGtk>());
  auto result = while_gui_runs([] {
    common::Runtime runtime(1);
    const auto ctx = test::make_tool_context(tools::PermissionProfile::FullAccess);
    return runtime.block_on(tools::system::clipboard_read_call(ctx, nullptr));
  });
  tools::set_clipboard(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "cannot read the clipboard: The clipboard contents were not available in the requested format or the "
            "clipboard is empty.");
}

// Text a tool put on the clipboard is marked storable: the program's end (gtk_clipboard_store)
// hands it to the clipboard manager, so it stays on the clipboard after Quorvel quits.
TEST_F(ClipboardOnDisplay, WrittenTextIsHandedToTheClipboardManagerAtTheEnd) {
  ClipboardManager manager;
  ClipboardGtk clipboard;
  auto written = while_gui_runs([&] { return clipboard.write_text("keep me"); });
  ASSERT_TRUE(written) << written.error().text();
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_TRUE(manager.asked_to_save());
}

// An owner that never answers fails the read within the time limit, and the GUI thread goes on
// serving: GTK's own answer, when it comes later, is dropped.
TEST_F(ClipboardOnDisplay, AnOwnerThatNeverAnswersTimesOut) {
  ClipboardGtk clipboard(300ms);
  SilentOwner owner;
  // Timed on the calling thread: the limit holds even when the GUI thread is slow to take the job.
  auto [text, took] = while_gui_runs([&] {
    const auto start = std::chrono::steady_clock::now();
    auto read = clipboard.read_text();
    return std::pair(std::move(read), std::chrono::steady_clock::now() - start);
  });
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ClipboardFailure::Kind::Occupied);
  EXPECT_LT(took, 5s);

  ClipboardGtk patient;
  auto written = while_gui_runs([&] { return patient.write_text("still here"); });
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(output_of("xclip -selection clipboard -o"), "still here");
}

// A write that the GUI thread reached only after its caller gave up never lands: the call was
// already answered as failed.
TEST_F(ClipboardOnDisplay, AWriteThatMissedItsTimeNeverLands) {
  ClipboardGtk patient;
  ASSERT_TRUE(while_gui_runs([&] { return patient.write_text("before"); }));
  ClipboardGtk hurried(100ms);
  // The main loop does not run while the write waits.
  auto late = std::async(std::launch::async, [&] { return hurried.write_text("late"); }).get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ClipboardFailure::Kind::Occupied);
  run_gui_for(300ms, [] { return false; });
  EXPECT_EQ(output_of("xclip -selection clipboard -o"), "before");
}

// 100 MiB on the clipboard: the tool answers within the time limit, with the text cut to its
// budget or with the held-by-another-party text when the transfer is slower than the limit.
TEST_F(ClipboardOnDisplay, AHugeClipboardIsCutOrRefusedInTime) {
  test::TempDir scratch;
  const auto big = scratch / "big.txt";
  ASSERT_EQ(std::system(("head -c 104857600 /dev/zero | tr '\\0' 'a' > '" + big.native() + "'").c_str()), 0);
  ASSERT_EQ(std::filesystem::file_size(big), 104857600u);
  ASSERT_EQ(std::system((kXclipIn + " '" + big.native() + "' " + kDetached).c_str()), 0);
  tools::set_clipboard(std::make_shared<ClipboardGtk>(5s));
  // GDK loses one byte (a g_memdup in its X11 selection code) when a large clipboard arrives in
  // INCR chunks, in whichever later turn of the GUI loop the transfer ends: what this thread
  // allocates from here to the end of the test is not reported as a leak.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  // Timed around the call alone, on its own thread: the limit holds however busy the machine is.
  auto [result, took] = while_gui_runs([] {
    common::Runtime runtime(1);
    const auto ctx = test::make_tool_context(tools::PermissionProfile::FullAccess);
    const auto start = std::chrono::steady_clock::now();
    auto answer = runtime.block_on(tools::system::clipboard_read_call(ctx, nullptr));
    return std::pair(std::move(answer), std::chrono::steady_clock::now() - start);
  });
  tools::set_clipboard(nullptr);
  EXPECT_LT(took, 15s);
  if (result) {
    EXPECT_EQ(result->text, tools::truncate_output(std::string(104857600, 'a'), tools::kMaxOutputBytes));
  } else {
    EXPECT_EQ(result.error().text(),
              "cannot read the clipboard: The native clipboard is not accessible due to being held by another party.");
  }
  // The GUI thread is free again: our own write goes through.
  ClipboardGtk clipboard;
  auto written = while_gui_runs([&] { return clipboard.write_text("small"); });
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(output_of("xclip -selection clipboard -o"), "small");
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
}

// Without a display the desktop tools answer with their texts; nothing crashes.
TEST(NoDisplay, ClipboardAndCaptureFailWithTheirTexts) {
  if (!test::in_isolated_child()) {
    test::TempHome scratch;
    auto child = test::run_current_test_in_child(scratch.root() / "child", test::kNoDisplay);
    ASSERT_TRUE(child.passed()) << child.output;
    return;
  }
  EXPECT_FALSE(init_gui());
  tools::set_clipboard(std::make_shared<ClipboardGtk>());
  tools::set_screen_source(std::make_shared<ScreenXcb>());
  common::Runtime runtime(1);
  const auto ctx = test::make_tool_context(tools::PermissionProfile::FullAccess);
  auto read = runtime.block_on(tools::system::clipboard_read_call(ctx, nullptr));
  ASSERT_FALSE(read);
  EXPECT_EQ(
      read.error().text(),
      "cannot read the clipboard: The selected clipboard is not supported with the current system configuration.");
  auto written = runtime.block_on(tools::system::clipboard_write_call(ctx, {{"text", "x"}}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(),
            "cannot write the clipboard: The selected clipboard is not supported with the current system "
            "configuration.");
  auto captured = runtime.block_on(tools::system::screen_capture_call(ctx, nullptr));
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().text(), "screen capture failed: no X display is set (DISPLAY is empty)");
}

}  // namespace
}  // namespace quorvel::desktop
