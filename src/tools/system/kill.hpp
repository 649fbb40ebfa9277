#pragma once
// system_kill: stops a process by PID, by default with every process it started, descendants
// before their parents. The lowest PIDs and Quorvel's own process are refused; the process is
// named before the user is asked, and the stop reaches that same process (its start time is
// compared), never one that took over its PID in the meantime. Other users' processes and
// kernel threads are left alone.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_table.hpp"
#include "tools/args.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::system {

struct KillArgs {
  std::uint32_t pid = 0;
  bool tree = true;
};

/// The process with this PID in a fresh snapshot, or none.
std::optional<platform::ProcessEntry> lookup_process(std::uint32_t pid);

/// The PIDs to stop: `root` first, then (with `tree`) its descendants in the order found, each
/// after its parent and each once, however the parent links loop.
std::vector<std::uint32_t> collect_targets(const std::vector<platform::ProcessEntry>& snapshot, std::uint32_t root,
                                           bool tree);

/// Stops `target` (as lookup_process saw it) and, with `tree`, its descendants, from the last
/// found back to `target`; returns how many have exited. Skips `own_pid`, kernel threads,
/// processes of other users, processes already exited and a `target` whose PID now belongs to
/// another process. Blocking.
std::size_t kill_processes(const platform::ProcessEntry& target, std::uint32_t own_pid, bool tree);

asio::awaitable<ToolCallResult> system_kill_call(const ToolContext& ctx, json arguments);

void system_kill_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::system

namespace quorvel::tools {

template <>
struct RecordSpec<system::KillArgs> {
  static constexpr std::string_view name = "KillArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using system::KillArgs;
    return std::make_tuple(
        field("pid", &KillArgs::pid, "Process ID to stop."),
        field("tree", &KillArgs::tree, "Also stop every process it started. Defaults to true.").with_default());
  }
};

}  // namespace quorvel::tools
