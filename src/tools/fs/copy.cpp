/*
 * Implements the fs_copy tool. The handler parses the transfer arguments and hands them to
 * resolve_transfer, which resolves and approves both places. A blocking job then reaches both
 * places again and copies the tree, and the reply reports the resolved paths and the count that
 * copy_tree_at returns. The definition registers the handler with its schema and annotations.
 */
#include "tools/fs/copy.hpp"

#include <fmt/format.h>

#include "tools/args.hpp"
#include "tools/fs/manage.hpp"
#include "tools/fs/steps.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::fs {

namespace {

constexpr std::string_view kName = "fs_copy";

}  // namespace

asio::awaitable<ToolCallResult> fs_copy_call(const ToolContext& context, json arguments) {
  auto args = parse_args<TransferArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  // Read before `args` is moved into resolve_transfer, since the moved-from arguments are not used
  // again.
  const bool overwrite = args->overwrite;
  auto resolving = resolve_transfer(context, std::string(kName), std::move(*args), "Copy");
  auto transfer = co_await std::move(resolving);
  if (!transfer) co_return unexpected(std::move(transfer.error()));

  // Both places are reached again after the approvals and the copy goes through their open
  // folders: a link swapped in while the user was asked is refused, not followed.
  auto job = [roots = roots_of(context), paths = *transfer, overwrite]() -> Expected<std::uint64_t, ToolError> {
    // A failure here, such as a destination that exists without overwrite, ends the job before any
    // byte is copied.
    auto reached = reach_transfer(roots, paths, overwrite);
    if (!reached) return unexpected(std::move(reached.error()));
    // Its count is the "files" number in the reply.
    return copy_tree_at(reached->source, reached->destination, overwrite);
  };
  auto copying = run_blocking(std::move(job));
  auto copied = co_await std::move(copying);
  if (!copied) co_return unexpected(std::move(copied.error()));
  // The reply shows the resolved places, not the paths as the caller wrote them.
  co_return ToolOutput{fmt::format("Copied {} to {} ({} files)", transfer->source.resolved.display(),
                                   transfer->destination.resolved.display(), *copied),
                       {},
                       std::nullopt};
}

void fs_copy_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Copy",
      .description = "Copy a file, or a directory with everything in it. Fails if the destination exists unless "
                     "overwrite is set (files only).",
      .input_schema = std::make_shared<const json>(input_schema_for<TransferArgs>()),
      .annotations = {.read_only = false, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &fs_copy_call,
  });
}

}  // namespace quorvel::tools::fs
