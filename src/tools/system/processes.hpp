#pragma once
// system_processes: a table of running processes with PID, processor share and resident memory,
// sorted by memory or processor use and optionally narrowed by name. The processor share is
// measured from two samples of the process table taken 200 ms apart.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/args.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::system {

enum class ProcessSort : std::uint8_t { Memory = 0, Cpu = 1 };

struct ProcessesArgs {
  std::optional<std::string> filter;
  ProcessSort sort = ProcessSort::Memory;
  std::optional<std::uint64_t> limit;
};

/// One listed process.
struct ProcessRow {
  std::string name;
  std::uint32_t pid = 0;
  float cpu = 0;             // percent of one logical processor over the sampling interval
  std::uint64_t memory = 0;  // resident bytes
};

/// The rows that match `filter` (already lower case; contained in the lower-case name), sorted
/// stably, largest first, and cut to `limit`.
std::vector<ProcessRow> select_rows(std::vector<ProcessRow> rows, const std::optional<std::string>& filter,
                                    ProcessSort sort, std::size_t limit);

/// Two samples 200 ms apart, then select_rows. Blocking; cannot fail.
std::vector<ProcessRow> list_processes(std::optional<std::string> filter, ProcessSort sort, std::size_t limit);

/// The fixed-width table: header, then one line per row, or "(no matching processes)".
std::string render_process_table(const std::vector<ProcessRow>& rows);

/// The full Unicode lower-case form of a UTF-8 text.
std::string unicode_lower(std::string_view text);

asio::awaitable<ToolCallResult> system_processes_call(const ToolContext& ctx, json arguments);

void system_processes_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::system

namespace quorvel::tools {

template <>
struct EnumSpec<system::ProcessSort> {
  static constexpr std::string_view name = "ProcessSort";
  static constexpr std::string_view description = "Sort order for `system_processes`.";
  static constexpr std::array values = {
      EnumValue<system::ProcessSort>{system::ProcessSort::Memory, "memory", "Highest memory use first."},
      EnumValue<system::ProcessSort>{system::ProcessSort::Cpu, "cpu", "Highest CPU use first."},
  };
};

template <>
struct RecordSpec<system::ProcessesArgs> {
  static constexpr std::string_view name = "ProcessesArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using system::ProcessesArgs;
    return std::make_tuple(
        field("filter", &ProcessesArgs::filter, "Only processes whose name contains this text (case-insensitive).")
            .with_default(),
        field("sort", &ProcessesArgs::sort, "`memory` (default) or `cpu`.").with_hidden_default(),
        field("limit", &ProcessesArgs::limit, "Number of processes to return, from 1 to 200. Defaults to 25.")
            .with_default()
            .usize());
  }
};

}  // namespace quorvel::tools
