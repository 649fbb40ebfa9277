#include "platform/browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/isolated_child.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for the file a launched command writes when it is done.
std::string wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return test::read_file(path);
}

// Runs the calling test again in a child with a home of its own (GLib reads the XDG folders once
// per process); true inside that child.
bool inside_own_child() {
  if (test::in_isolated_child()) return true;
  test::TempDir scratch;
  const auto child = test::run_current_test_in_child(scratch / "home");
  EXPECT_TRUE(child.passed()) << child.output;
  return false;
}

// A program `home/NAME` that records how many arguments it got and each of them in
// `home/NAME.out`, and the desktop entry NAME.desktop that opens `mime_types` with it.
void install_recorder(const std::filesystem::path& home, const std::string& name, const std::string& mime_types) {
  const auto program = home / name;
  test::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
  ::chmod(program.c_str(), 0755);
  test::write_file(home / ".local/share/applications" / (name + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + program.string() +
                       " %f\nMimeType=" + mime_types + "\n");
}

TEST(Browser, ABrowserCommandGetsTheAddressAsOneArgumentWithoutAShell) {
  test::TempDir dir;
  test::TempHome home;
  // The "browser" writes its argument count and arguments, one per line.
  const auto script =
      dir.file("record", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
  ::chmod(script.c_str(), 0755);
  const std::string address = "https://example.com/a b;$(touch " + (dir / "pwned").string() + ")|'\"&";

  home.set_env("BROWSER", "/no/such/browser:" + script.string() + " --new-window");
  ASSERT_TRUE(open_in_browser(address));
  EXPECT_EQ(wait_for_file(dir / "record.out"), "2\n--new-window\n" + address + "\n");

  std::filesystem::remove(dir / "record.out");
  home.set_env("BROWSER", script.string() + " --url=%s --x");
  ASSERT_TRUE(open_in_browser(address));
  EXPECT_EQ(wait_for_file(dir / "record.out"), "2\n--url=" + address + "\n--x\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

  home.set_env("BROWSER", "/no/such/a:/no/such/b");
  auto failed = open_in_browser(address);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot start /no/such/b: No such file or directory (os error 2)");
}

TEST(Browser, AFolderOpensWithTheDefaultApplicationForFolders) {
  if (!inside_own_child()) return;
  // GLib has read the child's own folders: a recorder is the user's default for folders.
  const std::filesystem::path home = std::getenv(test::kChildHomeVariable);
  install_recorder(home, "record", "inode/directory;");
  test::write_file(home / ".config/mimeapps.list", "[Default Applications]\ninode/directory=record.desktop\n");
  const auto folder = home / "a folder; $(x)";
  std::filesystem::create_directories(folder);

  ASSERT_TRUE(open_with_default_app(folder, "inode/directory"));
  EXPECT_EQ(wait_for_file(home / "record.out"), "1\n" + folder.string() + "\n");
}

// The application is the one for the type the caller judged, not for what the file holds by the
// time it is launched: a text file rewritten into a Windows program still opens as text.
TEST(Browser, AFileOpensWithTheApplicationOfTheJudgedType) {
  if (!inside_own_child()) return;
  const std::filesystem::path home = std::getenv(test::kChildHomeVariable);
  install_recorder(home, "text", "text/plain;");
  install_recorder(home, "program", "application/x-ms-dos-executable;application/x-msdownload;");
  test::write_file(home / ".config/mimeapps.list",
                   "[Default Applications]\ntext/plain=text.desktop\napplication/x-ms-dos-executable=program.desktop\n"
                   "application/x-msdownload=program.desktop\n");
  const auto file = home / "notes";
  test::write_file(file, std::string("MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff", 14) + std::string(200, '\0'));

  ASSERT_TRUE(open_with_default_app(file, "text/plain"));
  EXPECT_EQ(wait_for_file(home / "text.out"), "1\n" + file.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(home / "program.out"));
  EXPECT_FALSE(open_with_default_app(file, "application/x-quorvel-nothing-opens-this"));
}

}  // namespace
}  // namespace quorvel::platform
