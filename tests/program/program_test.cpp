// The whole program, as a user meets it: started under Xvfb with a session bus, an unlocked
// keyring, a StatusNotifier host of the test's own and the test relay. It signs in on its first
// start, goes online, answers tool calls, follows a profile chosen in the tray menu, asks for an
// approval on the screen, signs out and in again, and on Quit ends the commands it started.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "support/box_keys.hpp"
#include "support/child_process.hpp"
#include "support/display_turn.hpp"
#include "support/link_harness.hpp"
#include "support/pairing_relay.hpp"
#include "support/program_run.hpp"
#include "support/temp_home.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

std::string title_of(const json& layout) { return layout.is_object() ? layout.value("title", "") : ""; }

bool item_enabled(const json& layout, const std::string& label) {
  const json* item = layout.is_object() ? menu_item(layout["menu"], label) : nullptr;
  return item != nullptr && item->value("enabled", false);
}

std::string status_line(const json& layout) {
  if (!layout.is_object() || !layout["menu"].is_array() || layout["menu"].empty()) return "";
  return layout["menu"][0].value("label", "");
}

std::string structured_profile(const std::optional<json>& result) {
  if (!result) return "<no result>";
  return result->at("result").value("structured", json::object()).value("profile", "<none>");
}

// A command line as /proc shows it: each argument ends in a NUL.
std::string cmdline(std::initializer_list<std::string_view> arguments) {
  std::string text;
  for (const auto argument : arguments) text.append(argument).push_back('\0');
  return text;
}

// Whether a process runs whose command line is exactly `cmdline`.
bool process_running(const std::string& cmdline) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read (ESRCH): it then runs no longer, and counts as no match.
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text(cmdline.size() + 1, '\0');
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (got == static_cast<ssize_t>(cmdline.size()) && text.compare(0, cmdline.size(), cmdline) == 0) return true;
  }
  return false;
}

// The program started for the first time, as the installer starts it, beside the test relay: it
// signs in by itself (the relay's page approves the code at the second poll). The test types into
// the program's boxes, so no other test may hold the keyboard focus meanwhile.
class Program : public ::testing::Test {
 protected:
  Program()
      : pairing(relay.relay(), PairingRoutes::started("WDJB-MJHT", relay.base_url() + "/device?code=WDJB-MJHT", 1, 600),
                {PairingRoutes::status("pending"), PairingRoutes::approved("device-1", "ada@example.com")}) {
    home.write_settings(relay.base_url(), "developer");
  }
  ~Program() override {
    if (HasFailure()) std::cerr << "--- the program's log\n" << home.log() << "---\n";
  }

  DisplayTurn turn;
  DrivenRelay relay;
  PairingRoutes pairing;
  ProgramHome home;
  TrayHost host;
};

TEST_F(Program, SignsInWorksFromTheTrayAndEndsWhatItStartedOnQuit) {
  ::testing::ScopedTrace log_on_failure(__FILE__, __LINE__, "see the program's log below");
  ProgramProcess program(program_path(), {"--portable", "--first-run"}, home);
  ASSERT_TRUE(host.wait_for_item()) << "the tray icon never registered";

  // The first start signs in by itself: the browser is sent to the relay's page, the user
  // confirms there, and the link comes up with the new device.
  ASSERT_TRUE(relay.wait_for_sessions(1, 60s)) << "the link never came up";
  EXPECT_THAT(home.opened_addresses(), ::testing::Contains(HasSubstr("/device?code=WDJB-MJHT")));
  json layout = host.wait_for_layout([](const json& l) { return title_of(l) == "Quorvel: online"; });
  EXPECT_EQ(title_of(layout), "Quorvel: online");
  EXPECT_EQ(status_line(layout), "Online \u00b7 ada@example.com");
  // The host finds the online icon where the item says it is: a file in the icon folder.
  const fs::path icon = layout.value("icon_theme_path", "") + "/" + layout.value("icon_name", "") + ".png";
  EXPECT_TRUE(fs::is_regular_file(icon)) << icon;
  EXPECT_FALSE(item_enabled(layout, "Sign in\u2026"));
  EXPECT_TRUE(item_enabled(layout, "Sign out of this computer"));
  EXPECT_EQ(structured_profile(relay.call(1, "quorvel_status", json::object())), "developer");
  // GDK_GL=disable is the program's own: the commands it runs get the user's environment, which
  // has no GDK_GL.
  const std::string workspace = home.workspace().string();
  const std::tuple<std::uint64_t, const char*, json> runs[] = {
      {10, "shell_run", {{"command", "echo gl=${GDK_GL-none}"}, {"cwd", workspace}}},
      {11, "process_start", {{"command", "echo gl=${GDK_GL-none}"}, {"cwd", workspace}, {"wait_secs", 10}}},
  };
  for (const auto& [call_id, tool, arguments] : runs) {
    relay.send(tool_call(call_id, tool, arguments));
    // A command that expands a variable is asked about first.
    ASSERT_TRUE(answer_box(program.pid(), "Quorvel: approve this action?", "alt+y")) << tool;
    const auto answer = relay.wait_for("tool_result", call_id);
    ASSERT_TRUE(answer.has_value()) << tool;
    EXPECT_THAT(answer->at("result").dump(), HasSubstr("gl=none")) << tool;
  }

  // A read outside the workspace asks first; Yes on the screen lets it through.
  const fs::path outside = home.root() / "outside.txt";
  write_file(outside, "outside the workspace\n");
  relay.send(tool_call(2, "fs_read", json{{"path", outside.string()}}));
  ASSERT_TRUE(answer_box(program.pid(), "Quorvel: approve this action?", "alt+y"));
  auto read = relay.wait_for("tool_result", 2);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->at("result").value("is_error", true)) << read->dump();

  // A profile chosen in the menu is saved and the link restarts with it.
  ASSERT_TRUE(host.click({"Permission profile", "Read-only"}));
  ASSERT_TRUE(relay.wait_for_sessions(2)) << "the link did not restart";
  EXPECT_EQ(structured_profile(relay.call(3, "quorvel_status", json::object())), "read-only");
  EXPECT_THAT(read_file(home.config_file()), HasSubstr("profile = \"read-only\""));
  ASSERT_TRUE(host.click({"Permission profile", "Developer"}));
  ASSERT_TRUE(relay.wait_for_sessions(3));

  // Signing out asks, forgets the device and offers the sign-in again.
  ASSERT_TRUE(host.click({"Sign out of this computer"}));
  ASSERT_TRUE(answer_box(program.pid(), "Sign out of this computer?", "alt+y"));
  layout = host.wait_for_layout([](const json& l) { return item_enabled(l, "Sign in\u2026"); });
  EXPECT_EQ(title_of(layout), "Quorvel: not signed in");
  EXPECT_FALSE(item_enabled(layout, "Sign out of this computer"));
  EXPECT_THAT(read_file(home.config_file()), ::testing::Not(HasSubstr("device")));

  // Signing in again from the menu brings the link back.
  ASSERT_TRUE(host.click({"Sign in\u2026"}));
  ASSERT_TRUE(relay.wait_for_sessions(4, 60s)) << "the second sign-in never brought the link up";

  // A command still running at Quit is ended with the program.
  write_file(home.workspace() / "e2e-marker", "");
  const std::string running_command = cmdline({"tail", "-f", "e2e-marker"});
  relay.send(
      tool_call(4, "shell_run",
                json{{"command", "tail -f e2e-marker"}, {"cwd", home.workspace().string()}, {"timeout_secs", 600}}));
  ASSERT_TRUE(eventually([&] { return process_running(running_command); }, 30s))
      << "the command never started: " << relay.wait_for("tool_result", 4, 1s).value_or(json()).dump();
  ASSERT_TRUE(host.click({"Quit Quorvel"}));
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(eventually([&] { return !process_running(running_command); }, 10s)) << "the command outlived the program";
}

// A logout sends SIGTERM. With a tray confirmation open (it holds the tray's loop in a modal loop
// of its own) and a command and a session running, the program still ends at once: the box is
// answered No, the link is stopped, and what it started ends with it.
TEST_F(Program, SigtermWithAConfirmationOpenEndsItAndWhatItStarted) {
  ::testing::ScopedTrace log_on_failure(__FILE__, __LINE__, "see the program's log below");
  ProgramProcess program(program_path(), {"--portable", "--first-run"}, home);
  ASSERT_TRUE(host.wait_for_item()) << "the tray icon never registered";
  ASSERT_TRUE(relay.wait_for_sessions(1, 60s)) << "the link never came up";

  write_file(home.workspace() / "e2e-command", "");
  write_file(home.workspace() / "e2e-session", "");
  const std::string running_command = cmdline({"tail", "-f", "e2e-command"});
  const std::string running_session = cmdline({"tail", "-f", "e2e-session"});
  relay.send(
      tool_call(1, "shell_run",
                json{{"command", "tail -f e2e-command"}, {"cwd", home.workspace().string()}, {"timeout_secs", 600}}));
  relay.send(
      tool_call(2, "process_start", json{{"command", "tail -f e2e-session"}, {"cwd", home.workspace().string()}}));
  ASSERT_TRUE(eventually([&] { return process_running(running_command) && process_running(running_session); }, 30s))
      << "the command and the session never both ran: " << relay.wait_for("tool_result", 2, 1s).value_or(json()).dump();

  ASSERT_TRUE(host.click({"Sign out of this computer"}));
  ASSERT_TRUE(wait_for_box(program.pid(), "Sign out of this computer?", 30s));
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << "the program did not end after SIGTERM";
  EXPECT_TRUE(eventually([&] { return !process_running(running_command); }, 10s)) << "the command outlived the program";
  EXPECT_TRUE(eventually([&] { return !process_running(running_session); }, 10s)) << "the session outlived the program";
  // The confirmation was answered No: still signed in.
  EXPECT_THAT(read_file(home.config_file()), HasSubstr("device-1"));
}

// A signal at any moment of the start ends the program: before its handlers are set up by the
// signal's own default action, afterwards through them, whether or not the tray and the link exist
// yet.
TEST_F(Program, ASignalDuringStartUpEndsIt) {
  for (const auto delay : {0ms, 100ms, 400ms, 1500ms}) {
    SCOPED_TRACE(testing::Message() << "SIGTERM " << delay.count() << " ms after the start");
    ProgramProcess program(program_path(), {"--portable"}, home);
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    const auto code = program.wait_exit(20s);
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    EXPECT_THAT(*code, ::testing::AnyOf(0, -1)) << "0 through the handlers, -1 by the default action";
  }
}

}  // namespace
}  // namespace quorvel::test
