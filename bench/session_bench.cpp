// A terminal session's throughput against a bare pseudo-terminal loop, in the same run: each round
// runs `cat` of one large text file through process_start and process_read (timed from the start
// to the read that reports the exit), and the same `cat` in a pseudo terminal of the benchmark's
// own, read in 8192-byte chunks until EIO. Prints the median of each and their ratio; the goal is
// at most 1.30.
//
// session_bench [MIB] [ROUNDS]   (defaults: 200, 5)
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "tools/process/read.hpp"
#include "tools/process/start.hpp"
#include "tools/process/stop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorvel;

// Wall-clock seconds from `begin` to now, on the steady clock so clock changes cannot skew a
// round.
double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// Writes exactly `mib` MiB to big.txt by repeating one 1 MiB block, so the default 200 gives a 200
// MiB file.
std::string make_file(const std::filesystem::path& folder, std::size_t mib) {
  const std::string path = (folder / "big.txt").string();
  std::string block;
  for (int i = 0; block.size() < (1 << 20); ++i)
    block += "line " + std::to_string(i) + " of the session benchmark's text\n";
  // Cutting the numbered lines at 1 << 20 bytes may split the last line, so the final byte is
  // forced to '\n' to keep each block made of whole lines.
  block.resize(1 << 20);
  block.back() = '\n';
  FILE* out = std::fopen(path.c_str(), "w");
  for (std::size_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), out);
  std::fclose(out);
  return path;
}

// Times one `cat` through the tool path: start, then repeated reads until the exit notice arrives.
double session_round(common::Runtime& runtime, const tools::ToolContext& context, const std::string& file) {
  // A fresh table for each round, so the only session it holds is the one started below and the
  // reads can name id 1.
  auto table = std::make_shared<tools::process::SessionTable>();
  const auto begin = Clock::now();
  // wait_secs 0 returns as soon as the session starts, so all output is collected by the read loop
  // that follows.
  auto started = runtime.block_on(tools::process::process_start_call(
      table, context, {{"command", "cat '" + file + "'"}, {"wait_secs", 0}, {"shell", "sh"}}));
  if (!started) {
    std::fprintf(stderr, "process_start failed: %s\n", started.error().text().c_str());
    std::exit(1);
  }
  for (;;) {
    auto read = runtime.block_on(tools::process::process_read_call(table, context, {{"id", 1}, {"wait_secs", 60}}));
    if (!read) {
      std::fprintf(stderr, "process_read failed: %s\n", read.error().text().c_str());
      std::exit(1);
    }
    // The exit notice ends the round; a nonzero exit code never matches, so the loop keeps
    // reading.
    if (read->text.ends_with("exited with code 0]")) break;
  }
  const double took = seconds_since(begin);
  (void)runtime.block_on(tools::process::process_stop_call(table, context, {{"id", 1}}));
  return took;
}

// The same `cat` in a pseudo terminal of its own, with no tool layer in between.
double bare_round(const std::string& file) {
  const auto begin = Clock::now();
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 160;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  std::vector<char> buffer(8192);
  // read returns 0 or -1 (EIO on Linux) once the child has exited and its side of the terminal is
  // closed, which ends the loop.
  while (::read(master, buffer.data(), buffer.size()) > 0) {
  }
  ::close(master);
  ::waitpid(child, nullptr, 0);
  return seconds_since(begin);
}

// Sorts a copy and takes the middle element; for an even count it takes the upper one, so four
// values give index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char folder_template[] = "/tmp/quorvel-session-bench-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folder_template);
  const std::string file = make_file(folder, mib);

  common::Runtime runtime;
  tools::ToolContext context;
  context.policy = std::make_shared<const tools::PolicySnapshot>(
      tools::PolicySnapshot{{folder}, tools::PermissionProfile::FullAccess});

  std::vector<double> session;
  std::vector<double> bare;
  // Interleaving the two kinds of round lets drift in machine load touch both alike.
  for (int round = 0; round < rounds; ++round) {
    session.push_back(session_round(runtime, context, file));
    bare.push_back(bare_round(file));
  }
  std::filesystem::remove_all(folder);
  const double ratio = median(session) / median(bare);
  std::printf("cat of %zu MiB through a session: %.3f s; bare pseudo terminal: %.3f s; ratio %.2f (goal <= 1.30)\n",
              mib, median(session), median(bare), ratio);
  return 0;
}
