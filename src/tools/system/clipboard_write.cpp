/*
 * Handles clipboard_write: the text argument is parsed, a Write authorization is awaited, and the
 * text is written on a blocking job. A missing clipboard service becomes an Unsupported failure,
 * reported like any failed write. The reply gives the length in Unicode characters, counted before
 * the text is moved into the job.
 */
#include "tools/system/clipboard_write.hpp"

#include <fmt/format.h>

#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/desktop_services.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::system {

namespace {

struct ClipboardWriteArgs {
  std::string text;
};

}  // namespace

}  // namespace quorvel::tools::system

namespace quorvel::tools {

template <>
struct RecordSpec<system::ClipboardWriteArgs> {
  static constexpr std::string_view name = "ClipboardWriteArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(field("text", &system::ClipboardWriteArgs::text, "Text to put on the clipboard."));
  }
};

}  // namespace quorvel::tools

namespace quorvel::tools::system {

namespace {

constexpr std::string_view kName = "clipboard_write";

// Unicode scalar values: the reader has made the text valid UTF-8, so every byte that does not
// continue a sequence starts one.
std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Lead bytes and ASCII bytes are counted, continuation bytes of the form 10xxxxxx are not: é,
    // bytes 0xC3 0xA9, counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

asio::awaitable<ToolCallResult> clipboard_write_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<ClipboardWriteArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));

  auto gate = authorize_action(
      ctx, std::string(kName), [] { return std::string("Write to the clipboard"); }, Risk::Write, false);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // Counted here because the next line moves the text into the job.
  const std::size_t characters = count_characters(args->text);
  auto write = [text = std::move(args->text)]() -> Expected<void, ToolError> {
    const auto clipboard = installed_clipboard();
    auto written =
        clipboard
            ? clipboard->write_text(text)
            : Expected<void, ClipboardFailure>(unexpected(ClipboardFailure{ClipboardFailure::Kind::Unsupported, {}}));
    if (!written) {
      return unexpected(ToolError::message(fmt::format("cannot write the clipboard: {}", written.error().text())));
    }
    return {};
  };
  auto writing = run_blocking(std::move(write));
  auto written = co_await std::move(writing);
  if (!written) co_return unexpected(std::move(written.error()));
  // Characters, not bytes: "héllo" reports 5 though it is 6 bytes.
  co_return ToolOutput{fmt::format("Copied {} characters to the clipboard", characters), {}, std::nullopt};
}

void clipboard_write_definition(ToolRegistry& registry) {
  // Not read-only, but idempotent: writing the same text twice leaves the same clipboard.
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Write clipboard",
      .description = "Put text on the user's clipboard so they can paste it.",
      .input_schema = std::make_shared<const json>(input_schema_for<ClipboardWriteArgs>()),
      .annotations = {.read_only = false, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &clipboard_write_call,
  });
}

}  // namespace quorvel::tools::system
