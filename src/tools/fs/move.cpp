#include "tools/fs/move.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "common/runtime.hpp"
#include "tools/args.hpp"
#include "tools/fs/manage.hpp"

namespace quorvel::tools::fs {

namespace {

/// Every failed rename carries the advice about drives, whatever its cause: a rename cannot
/// cross file systems, and the assistant's way round is the same.
ToolError move_failed(const Transfer& transfer, std::string_view reason) {
  return ToolError::message(fmt::format(
      "cannot move {} to {}: {}. Moving across drives is not supported; copy with fs_copy and then delete the "
      "source with fs_delete.",
      transfer.source.display(), transfer.destination.display(), reason));
}

}  // namespace

asio::awaitable<ToolCallResult> fs_move(const ToolContext& context, json arguments) {
  auto args = parse_args<TransferArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  const bool overwrite = args->overwrite;
  std::string tool = "fs_move";
  std::string verb = "Move";
  auto transfer = co_await resolve_transfer(context, std::move(tool), std::move(*args), std::move(verb));
  if (!transfer) co_return unexpected(std::move(transfer.error()));
  auto prepared = co_await prepare_destination(transfer->destination.path, overwrite);
  if (!prepared) co_return unexpected(std::move(prepared.error()));

  auto job = [source = transfer->source.path, destination = transfer->destination.path, overwrite] {
    return rename_path(source, destination, overwrite);
  };
  auto renamed = co_await common::run_blocking(std::move(job));
  if (!renamed) co_return unexpected(move_failed(*transfer, renamed.error().message()));
  if (!*renamed) {
    // Without overwrite the rename never replaces a destination that appeared after the check.
    if (!overwrite && renamed->error().code() == EEXIST) {
      co_return unexpected(ToolError::message(destination_exists_text(transfer->destination.path)));
    }
    co_return unexpected(move_failed(*transfer, renamed->error().text()));
  }
  co_return ToolOutput{fmt::format("Moved {} to {}", transfer->source.display(), transfer->destination.display()),
                       {},
                       std::nullopt};
}

void fs_move_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      "fs_move",
      "Move or rename",
      "Move or rename a file or directory. Missing parent directories of the destination are created. Fails if the "
      "destination exists unless overwrite is set (files only).",
      std::make_shared<const json>(input_schema_for<TransferArgs>()),
      ToolAnnotations{.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
      &fs_move,
  });
}

}  // namespace quorvel::tools::fs
