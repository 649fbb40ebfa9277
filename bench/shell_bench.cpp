// shell_run against bare process starts, in the same run:
//  - start: shell_run of `true` through the tool (job, pipes, readers, answer) beside a bare
//    posix_spawn and waitpid of `sh -c true`;
//  - capture: shell_run of `head -c 1G /dev/zero` (read, kept as head and rolling tail, cut to the
//    answer) beside `sh -c 'head -c 1G /dev/zero | dd bs=16k of=/dev/null status=none'`, which
//    moves the same bytes through a pipe in 16 KiB reads.
// Prints the median of each and their ratios; the goal is at most 1.50 for both.
//
// shell_bench [START_ROUNDS] [CAPTURE_ROUNDS]   (defaults: 200, 5)
#include <spawn.h>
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
#include "platform/job_keeper.hpp"
#include "tools/process/run.hpp"
#include "tools/tool.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorvel;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One bare start of `sh -c SCRIPT`, waited for; seconds.
double bare_once(const char* script) {
  const auto start = Clock::now();
  std::vector<std::string> args = {"sh", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double tool_once(common::Runtime& runtime, const tools::ToolContext& context, const char* command) {
  const auto start = Clock::now();
  auto result = runtime.block_on(tools::process::shell_run_call(context, tools::json{{"command", command}}));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result || !result->text.starts_with("Exit code 0")) {
    std::fprintf(stderr, "shell_run failed: %s\n",
                 result ? result->text.substr(0, 200).c_str() : result.error().text().c_str());
    std::exit(1);
  }
  return took;
}

void compare(const char* name, int rounds, common::Runtime& runtime, const tools::ToolContext& context,
             const char* command, const char* reference) {
  std::vector<double> tool, bare;
  for (int i = 0; i < rounds; ++i) {
    tool.push_back(tool_once(runtime, context, command));
    bare.push_back(bare_once(reference));
  }
  const double t = median(tool), b = median(bare);
  std::printf("%-8s shell_run %.3f ms   reference %.3f ms   ratio %.2f\n", name, t * 1e3, b * 1e3, t / b);
}

}  // namespace

int main(int argc, char** argv) {
  const int start_rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int capture_rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // As the program does: the keeper first, so each job's messages to it are measured too.
  platform::start_job_keeper();
  common::Runtime runtime;
  tools::ToolContext context;
  context.policy = std::make_shared<const tools::PolicySnapshot>(
      tools::PolicySnapshot{{std::filesystem::temp_directory_path()}, tools::PermissionProfile::FullAccess});
  compare("start", start_rounds, runtime, context, "true", "true");
  compare("capture", capture_rounds, runtime, context, "head -c 1G /dev/zero",
          "head -c 1G /dev/zero | dd bs=16k of=/dev/null status=none");
  return 0;
}
