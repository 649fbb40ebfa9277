#include "tools/fs/copy.hpp"

#include <fmt/format.h>

#include "tools/args.hpp"
#include "tools/fs/manage.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::fs {

namespace {

constexpr std::string_view kName = "fs_copy";

}  // namespace

asio::awaitable<ToolCallResult> fs_copy_call(const ToolContext& context, json arguments) {
  auto args = parse_args<TransferArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  const bool overwrite = args->overwrite;
  auto resolving = resolve_transfer(context, std::string(kName), std::move(*args), "Copy");
  auto transfer = co_await std::move(resolving);
  if (!transfer) co_return unexpected(std::move(transfer.error()));
  auto preparing = prepare_destination(transfer->destination.path, overwrite);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return unexpected(std::move(prepared.error()));

  auto job = [source = transfer->source.path, destination = transfer->destination.path, overwrite] {
    return copy_tree(source, destination, overwrite);
  };
  auto copying = run_blocking(std::move(job));
  auto copied = co_await std::move(copying);
  if (!copied) co_return unexpected(std::move(copied.error()));
  co_return ToolOutput{
      fmt::format("Copied {} to {} ({} files)", transfer->source.display(), transfer->destination.display(), *copied),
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
