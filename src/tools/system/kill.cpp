/*
 * Stops a process chosen by PID and, by default, all of its descendants. system_kill_call refuses
 * PIDs below 5 and its own PID. It then looks the process up in a snapshot on the blocking pool
 * and names it in the summary for a high-risk authorization. The ProcessEntry copied at lookup
 * carries the PID and start ticks across the wait for approval. kill_processes takes a fresh
 * snapshot, stops only if those ticks still match, and stops descendants before their parents.
 */
#include "tools/system/kill.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>

#include "common/runtime.hpp"
#include "tools/authorize.hpp"

namespace quorvel::tools::system {

namespace {

constexpr std::string_view kName = "system_kill";
constexpr std::string_view kTitle = "Kill process";
constexpr std::string_view kDescription =
    "Forcefully stop a process by PID, and by default every process it started. For sessions started with "
    "process_start, use process_stop.";

// PIDs below this belong to the system's first processes and are never stopped.
constexpr std::uint32_t kFirstStoppablePid = 5;

// Linear scan; the returned pointer is valid only while `snapshot` lives.
const platform::ProcessEntry* find_pid(const std::vector<platform::ProcessEntry>& snapshot, std::uint32_t pid) {
  for (const auto& process : snapshot) {
    if (process.pid == pid) return &process;
  }
  return nullptr;
}

}  // namespace

std::optional<platform::ProcessEntry> lookup_process(std::uint32_t pid) {
  // From a snapshot, as readdir("/proc") lists processes: a thread id is not a process.
  const auto snapshot = platform::snapshot_processes();
  if (const auto* process = find_pid(snapshot, pid)) return *process;
  return std::nullopt;
}

std::vector<std::uint32_t> collect_targets(const std::vector<platform::ProcessEntry>& snapshot, std::uint32_t root,
                                           bool tree) {
  std::vector<std::uint32_t> targets{root};
  if (!tree) return targets;
  // Maps each parent PID to the PIDs whose parent link names it; entries without a parent are left
  // out.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& process : snapshot) {
    if (process.parent) children[*process.parent].push_back(process.pid);
  }
  // Each PID is taken once: stale parent links that lead back into the list end the walk there.
  std::unordered_set<std::uint32_t> taken{root};
  // An index is used because targets grows during the walk, and push_back may move its storage.
  // For root 10 with children 11 and 12, where 11 has child 13, the result is [10, 11, 12, 13].
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto found = children.find(targets[i]);
    if (found == children.end()) continue;
    for (const std::uint32_t child : found->second) {
      // insert reports false for a PID already taken, so a loop in the links adds nothing twice.
      if (taken.insert(child).second) targets.push_back(child);
    }
  }
  return targets;
}

std::size_t kill_processes(const platform::ProcessEntry& target, std::uint32_t own_pid, bool tree) {
  const auto snapshot = platform::snapshot_processes();
  // The approved process must still be the one that holds the PID; otherwise nothing is stopped.
  const auto* root = find_pid(snapshot, target.pid);
  // A differing start time means the PID was reused after approval; 0 is returned without any
  // signal.
  if (root == nullptr || root->start_ticks != target.start_ticks) return 0;
  const uid_t own_uid = ::getuid();
  const auto targets = collect_targets(snapshot, target.pid, tree);
  std::size_t stopped = 0;
  // Walking backwards stops 13, 12, 11 and then 10 in the example above, so children go before
  // their parents.
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    // Skipped even when it is a descendant of the target.
    if (*it == own_pid) continue;
    const auto* process = find_pid(snapshot, *it);
    if (process == nullptr || process->kernel_thread || process->exited()) continue;
    // A process whose owner is unknown is skipped like one owned by another user.
    if (!process->uid || *process->uid != own_uid) continue;
    // Only processes reported as stopped are counted.
    if (platform::stop_process(*process) == platform::StopOutcome::Stopped) ++stopped;
  }
  return stopped;
}

namespace {

auto lookup_in_pool(std::uint32_t pid) {
  return common::run_blocking([pid] { return lookup_process(pid); });
}

auto kill_in_pool(const platform::ProcessEntry& target, std::uint32_t own_pid, bool tree) {
  // target is copied into the job so the pool thread does not depend on the coroutine's frame.
  return common::run_blocking([target, own_pid, tree] { return kill_processes(target, own_pid, tree); });
}

}  // namespace

asio::awaitable<ToolCallResult> system_kill_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<KillArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  const std::uint32_t pid = args->pid;
  const bool tree = args->tree;

  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  // Rejected before any lookup or prompt.
  if (pid < kFirstStoppablePid || pid == own_pid) {
    co_return unexpected(ToolError::message(fmt::format("process {} cannot be stopped from Quorvel", pid)));
  }

  auto found = co_await lookup_in_pool(pid);
  if (!found) co_return unexpected(ToolError::message(found.error().message()));
  // The outer check is a pool failure; the inner one means no such PID.
  if (!*found) co_return unexpected(ToolError::message(fmt::format("no process has PID {}", pid)));
  const platform::ProcessEntry target = std::move(**found);
  const std::string_view suffix = tree ? " and its children" : "";

  const std::string tool(kName);
  // The summary names the process as it was seen at lookup.
  SummaryBuilder summary = [pid, name = target.name, suffix] {
    return fmt::format("Stop process {} ({}){}", pid, name, suffix);
  };
  auto allowed = co_await authorize_action(ctx, tool, std::move(summary), Risk::High, true);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  auto count = co_await kill_in_pool(target, own_pid, tree);
  if (!count) co_return unexpected(ToolError::message(count.error().message()));
  // The count can be 0 when the PID changed hands or every target was skipped.
  co_return ToolOutput{
      fmt::format("Stopped {} process(es): {} ({}){}", *count, pid, target.name, suffix), {}, std::nullopt};
}

void system_kill_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<KillArgs>()),
      .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
      .handler = &system_kill_call,
  });
}

}  // namespace quorvel::tools::system
