// The whole program, as a user meets it: started under Xvfb with a session bus, an unlocked
// keyring, a StatusNotifier host of the test's own and the test relay. It signs in on its first
// start, goes online, answers tool calls, follows a profile chosen in the tray menu, asks for an
// approval on the screen, signs out and in again, and on Quit ends the commands it started.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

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
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text == cmdline) return true;
  }
  return false;
}

// Answers this program's box titled exactly `title` with `keys` (xdotool, as a keyboard: Xvfb runs
// no window manager, so the box is focused first). A box that is still there after a few seconds
// (keys typed before it could take them) is answered again. True once the box has gone.
bool answer_box(pid_t pid, const std::string& title, const std::string& keys) {
  const std::string search = "xdotool search --all --onlyvisible --pid " + std::to_string(pid);
  const std::string pattern = " --name '^" + title + "$'";
  const auto shown = [&] { return std::system((search + pattern + " >/dev/null 2>&1").c_str()) == 0; };
  if (std::system(("timeout 60 " + search + " --sync" + pattern + " >/dev/null 2>&1").c_str()) != 0) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string focus = "timeout 10 " + search + pattern + " windowfocus --sync >/dev/null 2>&1";
    if (std::system(focus.c_str()) != 0 && !shown()) return true;
    if (std::system(("xdotool key " + keys).c_str()) != 0) continue;
    for (int poll = 0; poll < 25; ++poll) {
      if (!shown()) return true;
      std::this_thread::sleep_for(200ms);
    }
  }
  return false;
}

TEST(Program, SignsInWorksFromTheTrayAndEndsWhatItStartedOnQuit) {
  // The test types into the program's boxes: no other test may hold the keyboard focus meanwhile.
  DisplayTurn turn;
  DrivenRelay relay;
  PairingRoutes pairing(relay.relay(),
                        PairingRoutes::started("WDJB-MJHT", relay.base_url() + "/device?code=WDJB-MJHT", 1, 600),
                        {PairingRoutes::status("pending"), PairingRoutes::approved("device-1", "ada@example.com")});
  ProgramHome home;
  home.write_settings(relay.base_url(), "developer");
  TrayHost host;
  ::testing::ScopedTrace log_on_failure(__FILE__, __LINE__, "see the program's log below");
  struct ShowLog {
    const ProgramHome& home;
    ~ShowLog() {
      if (::testing::Test::HasFailure()) std::cerr << "--- the program's log\n" << home.log() << "---\n";
    }
  } show_log{home};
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
    ASSERT_TRUE(answer_box(program.pid(), "Quorvel: approve this action\\?", "alt+y")) << tool;
    const auto answer = relay.wait_for("tool_result", call_id);
    ASSERT_TRUE(answer.has_value()) << tool;
    EXPECT_THAT(answer->at("result").dump(), HasSubstr("gl=none")) << tool;
  }

  // A read outside the workspace asks first; Yes on the screen lets it through.
  const fs::path outside = home.root() / "outside.txt";
  write_file(outside, "outside the workspace\n");
  relay.send(tool_call(2, "fs_read", json{{"path", outside.string()}}));
  ASSERT_TRUE(answer_box(program.pid(), "Quorvel: approve this action\\?", "alt+y"));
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
  ASSERT_TRUE(answer_box(program.pid(), "Sign out of this computer\\?", "alt+y"));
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

}  // namespace
}  // namespace quorvel::test
