#include "tools/fs/move.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "tools/args.hpp"
#include "tools/fs/manage.hpp"
#include "tools/fs/steps.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::fs {

namespace {

constexpr std::string_view kName = "fs_move";

/// Every failed rename carries the advice about drives, whatever its cause: a rename cannot
/// cross file systems, and the assistant's way round is the same.
ToolError move_failed(const Transfer& transfer, std::string_view reason) {
  return ToolError::message(fmt::format(
      "cannot move {} to {}: {}. Moving across drives is not supported; copy with fs_copy and then delete the "
      "source with fs_delete.",
      transfer.source.resolved.display(), transfer.destination.resolved.display(), reason));
}

}  // namespace

asio::awaitable<ToolCallResult> fs_move_call(const ToolContext& context, json arguments) {
  auto args = parse_args<TransferArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  const bool overwrite = args->overwrite;
  auto resolving = resolve_transfer(context, std::string(kName), std::move(*args), "Move");
  auto transfer = co_await std::move(resolving);
  if (!transfer) co_return unexpected(std::move(transfer.error()));

  // Both places are reached again after the approvals and renamed through their open folders:
  // a link swapped in while the user was asked is refused, not followed.
  auto job = [roots = roots_of(context), paths = *transfer, overwrite]() -> Expected<void, ToolError> {
    auto reached = reach_transfer(roots, paths, overwrite);
    if (!reached) return unexpected(std::move(reached.error()));
    auto renamed = rename_at(reached->source, reached->destination, overwrite);
    if (renamed) return {};
    // Without overwrite the rename never replaces a destination that appeared after the check.
    if (!overwrite && renamed.error().code() == EEXIST) {
      return unexpected(ToolError::message(destination_exists_text(paths.destination.resolved.path)));
    }
    return unexpected(move_failed(paths, renamed.error().text()));
  };
  auto renaming = run_blocking(std::move(job));
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return unexpected(std::move(renamed.error()));
  co_return ToolOutput{fmt::format("Moved {} to {}", transfer->source.resolved.display(),
                                   transfer->destination.resolved.display()),
                       {},
                       std::nullopt};
}

void fs_move_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Move or rename",
      .description = "Move or rename a file or directory. Missing parent directories of the destination are "
                     "created. Fails if the destination exists unless overwrite is set (files only).",
      .input_schema = std::make_shared<const json>(input_schema_for<TransferArgs>()),
      .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
      .handler = &fs_move_call,
  });
}

}  // namespace quorvel::tools::fs
