/*
 * Handles clipboard_read: after checking that no arguments were given, it awaits a High-risk
 * authorization and then reads the text on a blocking job. A missing clipboard service is treated
 * as an Unsupported failure, so it yields the same shape of error message as a failed read. The
 * text returned is cut to the output limit.
 */
#include "tools/system/clipboard_read.hpp"

#include <fmt/format.h>

#include "tools/authorize.hpp"
#include "tools/desktop_services.hpp"
#include "tools/no_args.hpp"
#include "tools/output_limits.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::system {

namespace {

constexpr std::string_view kName = "clipboard_read";

}  // namespace

asio::awaitable<ToolCallResult> clipboard_read_call(const ToolContext& ctx, json arguments) {
  auto args = parse_no_args(arguments);
  if (!args) co_return unexpected(std::move(args.error()));

  auto gate = authorize_action(
      ctx, std::string(kName), [] { return std::string("Read the clipboard"); }, Risk::High, true);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  auto read = []() -> Expected<std::string, ToolError> {
    // installed_clipboard may give nothing; the Unsupported failure built below lets one error
    // path cover both cases.
    const auto clipboard = installed_clipboard();
    auto text = clipboard ? clipboard->read_text()
                          : Expected<std::string, ClipboardFailure>(
                                unexpected(ClipboardFailure{ClipboardFailure::Kind::Unsupported, {}}));
    if (!text) return unexpected(ToolError::message(fmt::format("cannot read the clipboard: {}", text.error().text())));
    return std::move(*text);
  };
  auto reading = run_blocking(std::move(read));
  auto text = co_await std::move(reading);
  if (!text) co_return unexpected(std::move(text.error()));
  // Only the successful text is truncated, to ctx.max_output_bytes.
  co_return ToolOutput{truncate_output(*text, ctx.max_output_bytes), {}, std::nullopt};
}

void clipboard_read_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Read clipboard",
      .description = "Return the text on the user's clipboard.",
      .input_schema = std::make_shared<const json>(no_args_schema()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &clipboard_read_call,
  });
}

}  // namespace quorvel::tools::system
