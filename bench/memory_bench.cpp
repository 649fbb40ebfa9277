// The running program's memory and idle processor time, beside the least GTK tray program (one
// AppIndicator icon and menu) running at the same time in the same display and session bus. The
// program signs in against the test relay, goes online, and is then left idle.
//   memory_bench QUORVEL TRAY_REFERENCE [IDLE_SECONDS]
// Run it inside scripts/isolated.sh (bench/memory.sh does).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/pairing_relay.hpp"
#include "support/program_run.hpp"

namespace {

using namespace quorvel::test;
using namespace std::chrono_literals;

struct Memory {
  double rss_mb = 0;
  double private_mb = 0;
  const char* source = "";
};

// kB fields of a /proc file, summed.
double sum_fields(const std::string& path, std::initializer_list<const char*> names) {
  std::ifstream in(path);
  double total = 0;
  for (std::string line; std::getline(in, line);) {
    for (const char* name : names) {
      const std::string prefix = std::string(name) + ":";
      if (line.rfind(prefix, 0) == 0) total += std::stod(line.substr(prefix.size()));
    }
  }
  return total / 1024.0;
}

// smaps_rollup needs root for a process that is not dumpable; a user gets the status file's
// anonymous and shared-memory resident sizes instead.
Memory memory_of(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/";
  Memory memory;
  memory.rss_mb = sum_fields(base + "status", {"VmRSS"});
  std::ifstream rollup(base + "smaps_rollup");
  if (rollup && rollup.peek() != EOF) {
    memory.private_mb = sum_fields(base + "smaps_rollup", {"Private_Clean", "Private_Dirty"});
    memory.source = "smaps_rollup";
  } else {
    memory.private_mb = sum_fields(base + "status", {"RssAnon", "RssShmem"});
    memory.source = "status";
  }
  return memory;
}

// The mappings with the most private memory (smaps), largest first: where to look when the
// figure grows.
std::vector<std::pair<double, std::string>> largest_private(pid_t pid, std::size_t count) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, double> by_name;
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, name);
      if (name.empty()) name = "[anonymous]";
    } else if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      by_name[name] += std::stod(line.substr(line.find(':') + 1)) / 1024.0;
    }
  }
  std::vector<std::pair<double, std::string>> sorted;
  for (auto& [mapping, mb] : by_name) sorted.emplace_back(mb, mapping);
  std::sort(sorted.rbegin(), sorted.rend());
  if (sorted.size() > count) sorted.resize(count);
  return sorted;
}

// User plus system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s QUORVEL TRAY_REFERENCE [IDLE_SECONDS]\n", argv[0]);
    return 2;
  }
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 60;

  DrivenRelay relay;
  PairingRoutes pairing(relay.relay(), PairingRoutes::started("BNCH-MARK", relay.base_url() + "/device", 1, 600),
                        {PairingRoutes::approved("device-bench", "bench@example.com")});
  ProgramHome home;
  home.write_settings(relay.base_url(), "developer");
  TrayHost host;
  ProgramProcess program(argv[1], {"--portable", "--first-run"}, home);
  if (!host.wait_for_item() || !relay.wait_for_sessions(1, 60s)) {
    std::fprintf(stderr, "the program did not come online\n");
    return 1;
  }
  // Both run side by side for the whole idle time and are measured at its end: the libraries they
  // both map (GTK, X11, the GL stack GDK loads) then count as shared for each, as on a desktop.
  ProgramProcess reference(argv[2], {}, home);
  std::this_thread::sleep_for(3s);
  const double cpu_before = cpu_seconds(program.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double idle_cpu = cpu_seconds(program.pid()) - cpu_before;
  const Memory quorvel = memory_of(program.pid());
  const Memory tray = memory_of(reference.pid());
  const auto largest = largest_private(program.pid(), 8);
  const auto reference_largest = largest_private(reference.pid(), 4);

  const double idle_percent = 100.0 * idle_cpu / idle_seconds;
  std::printf("quorvel (online, idle %d s): RSS %.1f MB, private %.1f MB (%s), CPU %.2f s = %.3f %% of one core\n",
              idle_seconds, quorvel.rss_mb, quorvel.private_mb, quorvel.source, idle_cpu, idle_percent);
  std::printf("reference GTK tray program: RSS %.1f MB, private %.1f MB (%s)\n", tray.rss_mb, tray.private_mb,
              tray.source);
  std::printf(
      "private over the reference: %.1f MB (goal <= 15 MB); private in all: %.1f MB (goal <= 25 MB); "
      "idle CPU: %.3f %% (goal <= 0.1 %%)\n",
      quorvel.private_mb - tray.private_mb, quorvel.private_mb, idle_percent);
  std::printf("quorvel's largest private mappings:\n");
  for (const auto& [mb, mapping] : largest) std::printf("  %6.1f MB  %s\n", mb, mapping.c_str());
  std::printf("the reference's largest private mappings:\n");
  for (const auto& [mb, mapping] : reference_largest) std::printf("  %6.1f MB  %s\n", mb, mapping.c_str());
  return 0;
}
