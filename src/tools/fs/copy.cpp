#include "tools/fs/copy.hpp"

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "tools/args.hpp"
#include "tools/fs/manage.hpp"
#include "tools/fs/steps.hpp"

namespace quorvel::tools::fs {

asio::awaitable<ToolCallResult> fs_copy(const ToolContext& context, json arguments) {
  auto args = parse_args<TransferArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  const bool overwrite = args->overwrite;
  std::string tool = "fs_copy";
  std::string verb = "Copy";
  auto transfer = co_await resolve_transfer(context, std::move(tool), std::move(*args), std::move(verb));
  if (!transfer) co_return unexpected(std::move(transfer.error()));
  auto prepared = co_await prepare_destination(transfer->destination.path, overwrite);
  if (!prepared) co_return unexpected(std::move(prepared.error()));

  auto job = [source = transfer->source.path, destination = transfer->destination.path, overwrite] {
    return copy_tree(source, destination, overwrite);
  };
  auto done = co_await common::run_blocking(std::move(job));
  auto copied = settle(std::move(done));
  if (!copied) co_return unexpected(std::move(copied.error()));
  co_return ToolOutput{fmt::format("Copied {} to {} ({} files)", transfer->source.display(),
                                   transfer->destination.display(), *copied),
                       {},
                       std::nullopt};
}

void fs_copy_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      "fs_copy",
      "Copy",
      "Copy a file, or a directory with everything in it. Fails if the destination exists unless overwrite is set "
      "(files only).",
      std::make_shared<const json>(input_schema_for<TransferArgs>()),
      ToolAnnotations{.read_only = false, .destructive = false, .idempotent = true, .open_world = false},
      &fs_copy,
  });
}

}  // namespace quorvel::tools::fs
