#include "tools/fs/mkdir.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/io_error.hpp"
#include "tools/fs/manage.hpp"
#include "tools/fs/steps.hpp"

namespace quorvel::tools::fs {

asio::awaitable<ToolCallResult> fs_mkdir(const ToolContext& context, json arguments) {
  auto args = parse_args<MkdirArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  auto resolved = co_await resolve_on_pool(context, std::move(args->path));
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  const policy::ResolvedPath path = std::move(*resolved);

  std::string tool = "fs_mkdir";
  std::string verb = "Create directory";
  policy::ResolvedPath asked = path;
  auto allowed = co_await authorize(context, std::move(tool), std::move(verb), std::move(asked), Risk::Write);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // Whether a folder stood there already (not a link to one) decides the reply; the creation
  // runs in every case and changes nothing for an existing folder.
  auto create = [target = path.path]() -> Expected<bool, common::IoError> {
    struct stat info {};
    const bool existed = ::lstat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (auto made = make_directories(target); !made) return unexpected(made.error());
    return existed;
  };
  auto created = co_await common::run_blocking(std::move(create));
  if (!created) {
    const auto lost = common::IoError::from_kind(created.error().message());
    co_return unexpected(io_error("create directory", path.path, lost));
  }
  if (!*created) co_return unexpected(io_error("create directory", path.path, created->error()));
  const std::string_view word = **created ? "Already exists:" : "Created";
  co_return ToolOutput{fmt::format("{} {}", word, path.display()), {}, std::nullopt};
}

void fs_mkdir_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      "fs_mkdir",
      "Create directory",
      "Create a directory and any missing parent directories. Succeeds if it already exists.",
      std::make_shared<const json>(input_schema_for<MkdirArgs>()),
      ToolAnnotations{.read_only = false, .destructive = false, .idempotent = true, .open_world = false},
      &fs_mkdir,
  });
}

}  // namespace quorvel::tools::fs
