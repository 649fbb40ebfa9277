// What the kernel domain costs, with and without it in the same run:
//  - run: shell_run of `echo` (as light as `true`, which the command policy does not know and
//    would ask about) in the developer profile (the write domain) and in read-only (the read
//    domain: the most rules, and the socket filter);
//  - session: process_start of `cat` in read-only (with a first-output wait of 0 s), then
//    process_stop.
// The rounds alternate between the two, so both see the same machine. Prints the median of each
// and the ratio; the goal is at most 1.05.
//
// containment_bench [ROUNDS]   (default: 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "platform/containment.hpp"
#include "platform/job_keeper.hpp"
#include "tools/kernel_domain.hpp"
#include "tools/process/run.hpp"
#include "tools/process/session.hpp"
#include "tools/process/start.hpp"
#include "tools/process/stop.hpp"
#include "tools/tool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorvel;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void fail(const char* what, const tools::ToolCallResult& result) {
  std::fprintf(stderr, "%s failed: %s\n", what,
               result ? result->text.substr(0, 200).c_str() : result.error().text().c_str());
  std::exit(1);
}

double run_once(common::Runtime& runtime, const tools::ToolContext& context, const char* command) {
  const auto start = Clock::now();
  auto result = runtime.block_on(tools::process::shell_run_call(context, tools::json{{"command", command}}));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result || !result->text.starts_with("Exit code 0")) fail("shell_run", result);
  return took;
}

double session_once(common::Runtime& runtime, const tools::ToolContext& context,
                    const std::shared_ptr<tools::process::SessionTable>& table) {
  const auto start = Clock::now();
  auto started = runtime.block_on(
      tools::process::process_start_call(table, context, tools::json{{"command", "cat"}, {"wait_secs", 0}}));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!started) fail("process_start", started);
  const std::uint32_t id = table->snapshot().back()->id;
  auto stopped = runtime.block_on(tools::process::process_stop_call(table, context, tools::json{{"id", id}}));
  if (!stopped) fail("process_stop", stopped);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const platform::KernelLayers layers = platform::probe_kernel_layers();
  std::printf("Landlock ABI %d, seccomp %s\n", layers.landlock_abi, layers.seccomp ? "yes" : "no");
  platform::start_job_keeper();
  common::Runtime runtime;
  tools::ToolContext context;
  context.policy = std::make_shared<const tools::PolicySnapshot>(
      tools::PolicySnapshot{{std::filesystem::current_path()}, tools::PermissionProfile::ReadOnly});
  tools::ToolContext developer = context;
  developer.policy = std::make_shared<const tools::PolicySnapshot>(
      tools::PolicySnapshot{{std::filesystem::current_path()}, tools::PermissionProfile::Developer});
  auto table = std::make_shared<tools::process::SessionTable>();

  std::vector<double> run_with, run_without, read_with, read_without, session_with, session_without;
  for (int i = 0; i < rounds; ++i) {
    tools::set_domains_enabled_for_benchmark(true);
    run_with.push_back(run_once(runtime, developer, "echo"));
    read_with.push_back(run_once(runtime, context, "echo"));
    session_with.push_back(session_once(runtime, context, table));
    tools::set_domains_enabled_for_benchmark(false);
    run_without.push_back(run_once(runtime, developer, "echo"));
    read_without.push_back(run_once(runtime, context, "echo"));
    session_without.push_back(session_once(runtime, context, table));
  }
  tools::set_domains_enabled_for_benchmark(true);
  auto report = [](const char* name, const std::vector<double>& with, const std::vector<double>& without) {
    const double w = median(with), o = median(without);
    std::printf("%-8s with the domain %.3f ms   without %.3f ms   ratio %.3f\n", name, w * 1e3, o * 1e3, w / o);
  };
  report("run", run_with, run_without);
  report("read run", read_with, read_without);
  report("session", session_with, session_without);
  return 0;
}
