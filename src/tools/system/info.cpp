/*
 * Builds a description of the computer as both readable text and a JSON object, then adds the
 * developer runtimes it finds. system_info_call parses no arguments and passes a read-only check.
 * It then runs collect_system_info on the blocking pool, and only after that calls probe_runtimes.
 * probe_runtimes starts one probe_runtime per kRuntimeProbes row and waits for them together.
 * append_runtimes must run last because it appends to the text and object that collect_system_info
 * built.
 */
#include "tools/system/info.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/runtime.hpp"
#include "common/text_format.hpp"
#include "common/utf.hpp"
#include "platform/machine_facts.hpp"
#include "platform/child_run.hpp"
#include "tools/authorize.hpp"
#include "tools/no_args.hpp"

namespace quorvel::tools::system {

namespace {

constexpr std::string_view kName = "system_info";
constexpr std::string_view kTitle = "System information";
constexpr std::string_view kDescription =
    "Describe the computer: operating system, CPU, memory, disks and the installed developer runtimes (git, node, "
    "python, rust, go, dotnet, java, docker) with their versions.";

}  // namespace

std::string format_uptime(std::uint64_t seconds) {
  // Without this, a zero would skip every unit and return an empty string.
  if (seconds == 0) return "0s";
  struct Unit {
    std::uint64_t seconds;
    std::string_view name;
    bool plural;
  };
  static constexpr Unit kUnits[] = {
      {31'557'600, "year", true}, {2'630'016, "month", true}, {86'400, "day", true},
      {3'600, "h", false},        {60, "m", false},           {1, "s", false},
  };
  std::string text;
  for (const Unit& unit : kUnits) {
    // For example, 90061 seconds gives 0 years, 0 months, 1 day (remainder 3661), 1 h (remainder
    // 61), 1 m and 1 s, which is "1day 1h 1m 1s".
    const std::uint64_t count = seconds / unit.seconds;
    // The next, smaller unit counts only what this unit left over.
    seconds %= unit.seconds;
    // Units with a zero count are left out, so 7200 is "2h" rather than "0day 2h 0m 0s".
    if (count == 0) continue;
    if (!text.empty()) text += ' ';
    // Only year, month and day take an "s", and only above one: 172800 is "2days", while 7200
    // stays "2h".
    fmt::format_to(std::back_inserter(text), "{}{}{}", count, unit.name, unit.plural && count > 1 ? "s" : "");
  }
  return text;
}

SystemReport collect_system_info() {
  const std::string os = platform::os_name();
  const std::string host = platform::host_name();
  const auto memory = platform::memory_facts();
  const auto cpu = platform::cpu_facts();
  const unsigned cores = platform::physical_core_count();
  const std::uint64_t uptime = platform::uptime_seconds();
  // When the reported available memory is above the total, used becomes 0 instead of wrapping
  // around in the unsigned subtraction.
  const std::uint64_t used =
      memory.total_bytes > memory.available_bytes ? memory.total_bytes - memory.available_bytes : 0;

  SystemReport report;
  report.text = fmt::format("{} on {}\nCPU: {} ({} cores, {} threads)\nMemory: {} used of {}\nUptime: {}", os, host,
                            cpu.brand, cores, cpu.threads, common::format_size(used),
                            common::format_size(memory.total_bytes), format_uptime(uptime));
  report.text += "\nDisks:";
  json disks = json::array();
  // Each disk adds one text line and one JSON entry, in the same order.
  for (const auto& disk : platform::disks()) {
    fmt::format_to(std::back_inserter(report.text), "\n  {}  {} free of {}", disk.mount_point,
                   common::format_size(disk.available_bytes), common::format_size(disk.total_bytes));
    json entry = json::object();
    entry["available_bytes"] = disk.available_bytes;
    entry["mount_point"] = disk.mount_point;
    entry["total_bytes"] = disk.total_bytes;
    disks.push_back(std::move(entry));
  }

  json object = json::object();
  object["cpu"] = {{"brand", cpu.brand}, {"cores", cores}, {"threads", cpu.threads}};
  object["disks"] = std::move(disks);
  object["host"] = host;
  object["memory"] = {{"total_bytes", memory.total_bytes}, {"used_bytes", used}};
  object["os"] = os;
  object["uptime_secs"] = uptime;
  report.object = std::move(object);
  return report;
}

// Standard output is searched before standard error, so a program that prints its version only on
// standard error is still found.
std::optional<std::string> first_meaningful_line(std::string_view out, std::string_view err) {
  for (const std::string_view stream : {out, err}) {
    const std::string text = common::utf8_lossy(stream);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      // The line is a view into `text`, so it is copied into a string before being returned.
      std::string_view line(text.data() + at, end - at);
      // Drops the carriage return of CRLF output before trimming.
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = common::trim_white_space(line);
      if (!line.empty()) return std::string(line);
      // When the last line has no newline, `end` is the size and `at` moves past it, which ends
      // the loop.
      at = end + 1;
    }
  }
  return std::nullopt;
}

void append_runtimes(SystemReport& report, std::vector<FoundRuntime> found) {
  // Probes finish in any order, so sorting by name, then version, gives the same output each run.
  std::sort(found.begin(), found.end(), [](const FoundRuntime& a, const FoundRuntime& b) {
    return a.name != b.name ? a.name < b.name : a.version < b.version;
  });
  report.text += "\n\nRuntimes:";
  if (found.empty()) report.text += " none found on PATH";
  json runtimes = json::object();
  for (const auto& runtime : found) {
    fmt::format_to(std::back_inserter(report.text), "\n  {}: {}", runtime.name, runtime.version);
    // Keys are the probe program names, which are distinct in kRuntimeProbes.
    runtimes[runtime.name] = runtime.version;
  }
  // The member is set even when nothing was found, as an empty object.
  report.object["runtimes"] = std::move(runtimes);
}

namespace {

// What a runtime program may print before the rest of its output is dropped unread.
constexpr std::size_t kProbeOutputLimit = 64 * 1024;

auto collect_in_pool() {
  // The result arrives wrapped, and system_info_call turns a pool failure into a tool error.
  return common::run_blocking([] { return collect_system_info(); });
}

}  // namespace

asio::awaitable<std::optional<FoundRuntime>> probe_runtime(RuntimeProbe probe, std::chrono::milliseconds limit) {
  platform::ChildRun run;
  run.options.program = std::string(probe.program);
  run.options.args = {std::string(probe.argument)};
  run.options.environment = platform::Environment::current();
  // Not Quorvel's own working folder: a rust-toolchain.toml or go.mod there would name a
  // toolchain that the version probe then starts.
  run.options.cwd = "/";
  run.limit = limit;
  run.read_size = 4096;
  // The first kProbeOutputLimit bytes of each stream are kept; the rest is read and dropped.
  auto kept = std::make_shared<std::array<std::string, 2>>();
  // keep(0) fills the standard output buffer and keep(1) the standard error buffer.
  auto keep = [kept](std::size_t stream) {
    return [kept, stream](std::string_view chunk) {
      std::string& into = (*kept)[stream];
      // Once 65,000 bytes are kept, a 4096-byte chunk adds only its first 536 bytes; after the
      // limit is reached, chunks are ignored.
      if (into.size() < kProbeOutputLimit) into.append(chunk.substr(0, kProbeOutputLimit - into.size()));
    };
  };
  run.out = keep(0);
  run.err = keep(1);
  auto running = platform::run_to_end(std::move(run));
  auto ran = co_await std::move(running);
  // Not started, out of time, or an output that could not be read to its end: not found.
  if (!ran || !ran->status || !ran->drained || ran->read_failed) co_return std::nullopt;
  // Read only after the run has ended, so the callbacks write nothing more.
  auto version = first_meaningful_line((*kept)[0], (*kept)[1]);
  if (!version) co_return std::nullopt;
  co_return FoundRuntime{std::string(probe.program), std::move(*version)};
}

asio::awaitable<std::vector<FoundRuntime>> probe_runtimes(std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  using Probe = decltype(asio::co_spawn(executor, probe_runtime(kRuntimeProbes[0], limit), asio::deferred));
  std::vector<Probe> probes;
  for (const RuntimeProbe& row : kRuntimeProbes) {
    probes.push_back(asio::co_spawn(executor, probe_runtime(row, limit), asio::deferred));
  }
  // A probe that ends without a result of its own (it failed or was cancelled) ends the whole set.
  auto stop_on_failure = [](std::exception_ptr failure, const std::optional<FoundRuntime>&) {
    return failure ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto group = asio::experimental::make_parallel_group(std::move(probes));
  auto outcome = co_await group.async_wait(stop_on_failure, asio::use_awaitable);
  // `order` lists probe indexes in the order they finished; `failures` and `results` are indexed
  // by probe.
  auto& [order, failures, results] = outcome;
  std::vector<FoundRuntime> found;
  for (const std::size_t index : order) {
    // Results that come after the first failure in finishing order are not taken.
    if (failures[index]) break;
    if (results[index]) found.push_back(std::move(*results[index]));
  }
  co_return found;
}

asio::awaitable<ToolCallResult> system_info_call(const ToolContext& ctx, json arguments) {
  auto args = parse_no_args(arguments);
  if (!args) co_return unexpected(std::move(args.error()));

  const std::string tool(kName);
  // Reading is allowed in every profile: nobody is asked, so there is no summary to build.
  SummaryBuilder no_summary;
  auto allowed = co_await authorize_action(ctx, tool, std::move(no_summary), Risk::Read, false);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // Machine facts are collected before any runtime program starts.
  auto report = co_await collect_in_pool();
  if (!report) co_return unexpected(ToolError::message(report.error().message()));
  auto found = co_await probe_runtimes(kProbeLimit);
  append_runtimes(*report, std::move(found));
  // The readable text and the JSON object describe the same facts.
  co_return ToolOutput{std::move(report->text), {}, std::move(report->object)};
}

void system_info_definition(ToolRegistry& registry) {
  // Marked read-only and idempotent, with no arguments.
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(no_args_schema()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &system_info_call,
  });
}

}  // namespace quorvel::tools::system
