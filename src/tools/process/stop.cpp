#include "tools/process/stop.hpp"

#include <fmt/format.h>

#include <string>

#include "tools/args.hpp"
#include "tools/process/session_wait.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::process {

namespace {

struct StopArgs {
  std::uint32_t id = 0;
};

}  // namespace

}  // namespace quorvel::tools::process

namespace quorvel::tools {

template <>
struct RecordSpec<process::StopArgs> {
  static constexpr std::string_view name = "StopArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(field("id", &process::StopArgs::id, "Session id from `process_start`."));
  }
};

}  // namespace quorvel::tools

namespace quorvel::tools::process {

namespace {
constexpr std::string_view kName = "process_stop";
// How long the stop waits for the program's last output.
constexpr std::chrono::milliseconds kLastOutputWait{500};
}  // namespace

asio::awaitable<ToolCallResult> process_stop_call(std::shared_ptr<SessionTable> table, const ToolContext& context,
                                                  json arguments) {
  auto args = parse_args<StopArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  // Out of the table first: a call that looks the id up from now on finds nothing.
  std::shared_ptr<TerminalSession> session = table->remove(args->id);
  if (!session) co_return unexpected(ToolError::message(fmt::format("there is no session {}", args->id)));
  // Closing the job waits for the tree to go: on the blocking pool.
  auto stop = [session]() -> Expected<void, ToolError> {
    session->stop();
    return {};
  };
  auto stopping = run_blocking(std::move(stop));
  auto stopped = co_await std::move(stopping);
  (void)stopped;  // a lost stop still leaves the session out of the table, and its record stops it
  auto waiting = wait_for_output(session, nullptr, kLastOutputWait);
  OutputChunk chunk = co_await std::move(waiting);
  co_return ToolOutput{fmt::format("Stopped session {}.\n\n{}", session->id,
                                   format_session_output(chunk, *session, context.max_output_bytes)),
                       {},
                       std::nullopt};
}

void process_stop_definition(ToolRegistry& registry, std::shared_ptr<SessionTable> table) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Stop session",
      .description = "Stop a session and every process it started, and return its last output.",
      .input_schema = std::make_shared<const json>(input_schema_for<StopArgs>()),
      .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
      .handler = with_table(std::move(table), &process_stop_call),
  });
}

}  // namespace quorvel::tools::process
