#pragma once
// system_info: the computer in one call: operating system, host, processor, memory, uptime,
// disks, and the developer runtimes found on PATH with their versions. The machine facts are read
// on the blocking pool; the ten runtime programs are started at the same time, each for at most
// 5 seconds.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.hpp"

namespace quorvel::tools::system {

/// One runtime to look for: the program (found on PATH) and its version argument.
struct RuntimeProbe {
  std::string_view program;
  std::string_view argument;
};

inline constexpr std::array<RuntimeProbe, 10> kRuntimeProbes = {{
    {"git", "--version"},
    {"node", "--version"},
    {"npm", "--version"},
    {"python", "--version"},
    {"rustc", "--version"},
    {"cargo", "--version"},
    {"go", "version"},
    {"dotnet", "--version"},
    {"java", "-version"},
    {"docker", "--version"},
}};

/// How long one runtime program may run.
inline constexpr std::chrono::seconds kProbeLimit{5};

struct FoundRuntime {
  std::string name;
  std::string version;
};

/// The report up to its disk lines, and the same facts as an object without "runtimes".
struct SystemReport {
  std::string text;
  json object;
};

/// Reads the machine facts. Blocking; cannot fail (every fact has a fallback).
SystemReport collect_system_info();

/// Seconds as "1day 2h 3m 4s" (years and months of 365.25 and 30.44 days); 0 is "0s".
std::string format_uptime(std::uint64_t seconds);

/// The version a program printed: the first line of standard output, then of standard error,
/// that is not empty after trimming white space; none when there is no such line.
std::optional<std::string> first_meaningful_line(std::string_view out, std::string_view err);

/// Starts one runtime program and waits at most `limit` for it to end and close its outputs;
/// its first meaningful line, or none when it cannot start, runs too long or prints nothing.
/// A program still running when the probe is abandoned is killed with everything it started. It
/// runs in `/`, where no project file chooses a toolchain for it.
asio::awaitable<std::optional<FoundRuntime>> probe_runtime(RuntimeProbe probe, std::chrono::milliseconds limit);

/// Every row of kRuntimeProbes probed at the same time; the runtimes found, in the order they
/// finished.
asio::awaitable<std::vector<FoundRuntime>> probe_runtimes(std::chrono::milliseconds limit);

/// Adds the "Runtimes:" section and the "runtimes" member, sorted by name.
void append_runtimes(SystemReport& report, std::vector<FoundRuntime> found);

asio::awaitable<ToolCallResult> system_info_call(const ToolContext& ctx, json arguments);

void system_info_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::system
