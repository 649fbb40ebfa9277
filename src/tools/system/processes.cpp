/*
 * Lists processes with CPU and memory use, filtered, sorted and cut to a limit, as a text table.
 * list_processes takes two process snapshots and two machine tick readings 200 ms apart. It
 * derives each process's CPU share from the tick differences, then hands the rows to select_rows.
 * select_rows expects an already lowercased filter, so system_processes_call lowercases it once
 * and select_rows lowercases each name before comparing. system_processes_call also bounds the
 * limit and runs the sampling on the blocking pool, since it sleeps.
 */
#include "tools/system/processes.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>
#include <unordered_map>

#include "common/runtime.hpp"
#include "common/text_format.hpp"
#include "platform/process_table.hpp"
#include "tools/authorize.hpp"

namespace quorvel::tools::system {

namespace {

constexpr std::string_view kName = "system_processes";
constexpr std::string_view kTitle = "List processes";
constexpr std::string_view kDescription =
    "List running processes with PID, CPU and memory use, sorted by memory or CPU, optionally filtered by name.";

constexpr std::size_t kDefaultLimit = 25;
constexpr std::size_t kMaxLimit = 200;
constexpr auto kSampleInterval = std::chrono::milliseconds(200);

// IEEE 754 totalOrder for floats as a signed integer key: negative values have their magnitude
// bits flipped so that larger keys are larger floats, NaNs at the ends.
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  // For example, -1.0f (0xBF800000) gives 0xC07FFFFF and -2.0f (0xC0000000) gives 0xBFFFFFFF, so
  // -2 sorts below -1 as signed keys.
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // The length is passed, so the view does not need a terminating NUL; a null result becomes an
  // empty string.
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lower != nullptr ? lower : "");
  g_free(lower);
  return out;
}

std::vector<ProcessRow> select_rows(std::vector<ProcessRow> rows, const std::optional<std::string>& filter,
                                    ProcessSort sort, std::size_t limit) {
  // An absent or empty filter keeps every row; otherwise a row stays when its lowercased name
  // contains the filter.
  if (filter && !filter->empty()) {
    std::erase_if(rows,
                  [&](const ProcessRow& row) { return unicode_lower(row.name).find(*filter) == std::string::npos; });
  }
  if (sort == ProcessSort::Memory) {
    // A stable sort keeps snapshot order among equal values.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ProcessRow& a, const ProcessRow& b) { return a.memory > b.memory; });
  } else {
    std::stable_sort(rows.begin(), rows.end(), [](const ProcessRow& a, const ProcessRow& b) {
      // Comparing integer keys gives a strict order even when a CPU value is NaN.
      return total_order_key(a.cpu) > total_order_key(b.cpu);
    });
  }
  // Rows beyond `limit` are dropped after sorting, so the highest ones remain.
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

std::vector<ProcessRow> list_processes(std::optional<std::string> filter, ProcessSort sort, std::size_t limit) {
  // The first sample: each process's processor time, keyed by PID and start time so that a PID
  // reused within the interval starts again from zero.
  std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> before;
  for (const auto& process : platform::snapshot_processes())
    before[process.pid] = {process.start_ticks, process.cpu_ticks};
  const std::uint64_t machine_before = platform::machine_cpu_ticks();
  std::this_thread::sleep_for(kSampleInterval);
  const auto processes = platform::snapshot_processes();
  const std::uint64_t machine_after = platform::machine_cpu_ticks();
  // When the machine counter did not advance, `machine` is 0 and every process shows 0% CPU.
  const double machine = machine_after > machine_before ? static_cast<double>(machine_after - machine_before) : 0.0;
  const double processors = platform::logical_processor_count();

  std::vector<ProcessRow> rows;
  rows.reserve(processes.size());
  for (const auto& process : processes) {
    std::uint64_t earlier = 0;
    // An earlier sample counts only when its start time matches; otherwise the process counts from
    // zero.
    if (auto it = before.find(process.pid); it != before.end() && it->second.first == process.start_ticks) {
      // Capping at the current value keeps the unsigned difference from wrapping if the counter
      // went backwards.
      earlier = std::min(it->second.second, process.cpu_ticks);
    }
    float cpu = 0;
    // A process with 20 ticks used, 400 machine ticks and 8 processors gives 20 / 400 × 100 × 8 =
    // 40%.
    if (machine > 0)
      cpu = static_cast<float>(static_cast<double>(process.cpu_ticks - earlier) / machine * 100.0 * processors);
    rows.push_back(ProcessRow{process.name, process.pid, cpu, process.resident_bytes});
  }
  return select_rows(std::move(rows), filter, sort, limit);
}

std::string render_process_table(const std::vector<ProcessRow>& rows) {
  std::string text = fmt::format("{:>7}  {:>6}  {:>10}  NAME", "PID", "CPU%", "MEMORY");
  // An empty list still shows the header, followed by a note.
  if (rows.empty()) return text + "\n(no matching processes)";
  for (const auto& row : rows) {
    fmt::format_to(std::back_inserter(text), "\n{:>7}  {:>6.1f}  {:>10}  {}", row.pid, row.cpu,
                   common::format_size(row.memory), row.name);
  }
  return text;
}

namespace {

auto list_in_pool(std::optional<std::string> filter, ProcessSort sort, std::size_t limit) {
  return common::run_blocking(
      [filter = std::move(filter), sort, limit] { return list_processes(filter, sort, limit); });
}

}  // namespace

asio::awaitable<ToolCallResult> system_processes_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<ProcessesArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));

  const std::string tool(kName);
  // Reading is allowed in every profile: nobody is asked, so there is no summary to build.
  SummaryBuilder no_summary;
  auto allowed = co_await authorize_action(ctx, tool, std::move(no_summary), Risk::Read, false);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // An absent limit is 25; 0 becomes 1 and 500 becomes 200.
  const std::size_t limit = args->limit ? std::clamp<std::uint64_t>(*args->limit, 1, kMaxLimit) : kDefaultLimit;
  std::optional<std::string> filter;
  // Lowercased once here, because select_rows compares it to lowercased names.
  if (args->filter) filter = unicode_lower(*args->filter);

  // Runs on the blocking pool because list_processes sleeps between its samples.
  auto rows = co_await list_in_pool(std::move(filter), args->sort, limit);
  if (!rows) co_return unexpected(ToolError::message(rows.error().message()));
  co_return ToolOutput{render_process_table(*rows), {}, std::nullopt};
}

void system_processes_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<ProcessesArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &system_processes_call,
  });
}

}  // namespace quorvel::tools::system
