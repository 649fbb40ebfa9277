/*
 * Answers process_list from a snapshot of the shared session table, one line per session with its
 * id, status text, label, folder and start time in RFC 3339, and registers the tool with a handler
 * bound to that table.
 */
#include "tools/process/list.hpp"

#include <fmt/format.h>

#include <string>

#include "common/text_format.hpp"
#include "common/utf.hpp"
#include "tools/no_args.hpp"

namespace quorvel::tools::process {

namespace {
constexpr std::string_view kName = "process_list";
}  // namespace

asio::awaitable<ToolCallResult> process_list_call(std::shared_ptr<SessionTable> table, const ToolContext&,
                                                  json arguments) {
  auto args = parse_no_args(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  // References are taken under the table's lock; no program is queried while it is held.
  const auto sessions = table->snapshot();
  // With no sessions the answer is a fixed sentence instead of empty text.
  if (sessions.empty()) co_return ToolOutput{"No sessions are open.", {}, std::nullopt};
  std::string text;
  for (const auto& session : sessions) {
    // Fields are split by two spaces and every line ends in a newline, so the last line leaves a
    // trailing newline.
    fmt::format_to(std::back_inserter(text), "{}  {}  {}  (in {}, started {})\n", session->id, session->status().text(),
                   session->label, session->cwd_display, common::format_rfc3339(session->started));
  }
  // Shortens the text to its trimmed length, dropping that final newline.
  text.resize(common::trim_white_space_end(text).size());
  co_return ToolOutput{std::move(text), {}, std::nullopt};
}

void process_list_definition(ToolRegistry& registry, std::shared_ptr<SessionTable> table) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "List sessions",
      .description = "List the sessions started with process_start, with their status.",
      .input_schema = std::make_shared<const json>(no_args_schema()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = with_table(std::move(table), &process_list_call),
  });
}

}  // namespace quorvel::tools::process
