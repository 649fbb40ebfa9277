/*
 * Handles process_read: the arguments are parsed into ReadArgs through its RecordSpec, the session
 * is found in the shared table, the optional pattern is compiled, and the call waits for output
 * before formatting the chunk within the context's output limit. The same RecordSpec gives the
 * tool's input schema at registration.
 */
#include "tools/process/read.hpp"

#include <optional>
#include <string>

#include "tools/args.hpp"
#include "tools/process/session_wait.hpp"

namespace quorvel::tools::process {

namespace {

struct ReadArgs {
  std::uint32_t id = 0;
  std::optional<std::uint64_t> wait_secs;
  std::optional<std::string> wait_for;
};

}  // namespace

}  // namespace quorvel::tools::process

namespace quorvel::tools {

template <>
struct RecordSpec<process::ReadArgs> {
  static constexpr std::string_view name = "ReadArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = process::ReadArgs;
    // Only the two wait fields carry a default; id has none.
    return std::make_tuple(
        field("id", &A::id, "Session id from `process_start`."),
        field("wait_secs", &A::wait_secs, "Seconds to wait for new output. Defaults to 0 (return immediately).")
            .with_default(),
        field("wait_for", &A::wait_for, "Regular expression to wait for in the output.").with_default());
  }
};

}  // namespace quorvel::tools

namespace quorvel::tools::process {

namespace {
constexpr std::string_view kName = "process_read";
}  // namespace

asio::awaitable<ToolCallResult> process_read_call(std::shared_ptr<SessionTable> table, const ToolContext& context,
                                                  json arguments) {
  auto args = parse_args<ReadArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  // An unknown id ends the call with the table's own error.
  auto found = table->lookup(args->id);
  if (!found) co_return unexpected(std::move(found.error()));
  // Holding the shared pointer keeps the session alive through the wait even if the table drops it
  // meanwhile.
  std::shared_ptr<TerminalSession> session = std::move(*found);
  auto pattern = compile_wait_pattern(args->wait_for);
  if (!pattern) co_return unexpected(std::move(pattern.error()));
  // An absent wait_secs becomes the default of 0 seconds, so by default the call does not wait for
  // new output.
  auto waiting = wait_for_output(session, pattern->get(), wait_duration(args->wait_secs, 0));
  OutputChunk chunk = co_await std::move(waiting);
  co_return ToolOutput{format_session_output(chunk, *session, context.max_output_bytes), {}, std::nullopt};
}

void process_read_definition(ToolRegistry& registry, std::shared_ptr<SessionTable> table) {
  // Marked not idempotent, since a read returns only what came since the last read.
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Read session output",
      .description = "Return the output a session produced since it was last read. Can wait for new output or for a "
                     "pattern, such as a server's ready message.",
      .input_schema = std::make_shared<const json>(input_schema_for<ReadArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = false, .open_world = false},
      .handler = with_table(std::move(table), &process_read_call),
  });
}

}  // namespace quorvel::tools::process
