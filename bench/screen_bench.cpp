// screen_capture's blocking work against ImageMagick's `import -window root png:-`, in the same
// run, on the same X display: with max_width 3840 a 1920x1080 screen is not scaled, so both list
// nothing but grab the screen and encode one PNG. Prints the best wall time of each over the
// rounds, the ratio (ours / import; the goal is at most 1.0) and both PNG sizes.
//
// screen_bench [ROUNDS]   (default 7; the display is $DISPLAY)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/screen_xcb.hpp"
#include "tools/desktop_services.hpp"
#include "tools/system/screen_capture.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

// Runs `import -window root png:-` and returns the size of the PNG it wrote, or 0.
std::size_t run_import() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char import[] = "import";
  char window[] = "-window";
  char root[] = "root";
  char target[] = "png:-";
  char* argv[] = {import, window, root, target, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "import", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::size_t size = 0;
  if (spawned == 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      size += static_cast<std::size_t>(got);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) size = 0;
  }
  ::close(fds[0]);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  quorvel::tools::set_screen_source(std::make_shared<quorvel::desktop::ScreenXcb>());

  double ours = 1e300;
  double theirs = 1e300;
  std::size_t our_size = 0;
  std::size_t their_size = 0;
  std::string summary;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    auto captured = quorvel::tools::system::capture_display(std::nullopt, 3840);
    const auto middle = Clock::now();
    if (!captured) {
      std::fprintf(stderr, "screen_capture failed: %s\n", captured.error().text().c_str());
      return 1;
    }
    our_size = captured->png.size();
    summary = captured->summary;
    their_size = run_import();
    const auto end = Clock::now();
    if (their_size == 0) {
      std::fprintf(stderr, "import failed\n");
      return 1;
    }
    ours = std::min(ours, milliseconds(middle - start));
    theirs = std::min(theirs, milliseconds(end - middle));
  }
  std::printf("%s\n", summary.c_str());
  std::printf("screen_capture (max_width 3840): %8.1f ms  PNG %zu bytes\n", ours, our_size);
  std::printf("import -window root png:-:       %8.1f ms  PNG %zu bytes\n", theirs, their_size);
  std::printf("ratio (screen_capture / import): %.2f (goal <= 1.0)\n", ours / theirs);
  return 0;
}
