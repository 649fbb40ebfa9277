#include "tools/fs/mkdir.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/io_error.hpp"
#include "tools/fs/manage.hpp"
#include "tools/fs/steps.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::fs {

namespace {

struct MkdirArgs {
  std::string path;
};

}  // namespace

}  // namespace quorvel::tools::fs

namespace quorvel::tools {

template <>
struct RecordSpec<fs::MkdirArgs> {
  static constexpr std::string_view name = "MkdirArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(field("path", &fs::MkdirArgs::path, "Directory to create, including any missing parents."));
  }
};

}  // namespace quorvel::tools

namespace quorvel::tools::fs {

namespace {

constexpr std::string_view kName = "fs_mkdir";

}  // namespace

asio::awaitable<ToolCallResult> fs_mkdir_call(const ToolContext& context, json arguments) {
  auto args = parse_args<MkdirArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  auto resolving = resolve_on_pool(context, std::move(args->path));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  const policy::ResolvedPath path = std::move(*resolved);

  auto gate = authorize(context, std::string(kName), "Create directory", path, Risk::Write);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // Whether a folder stood there already (not a link to one) decides the reply; the creation
  // runs in every case and changes nothing for an existing folder.
  auto create = [target = path.path]() -> Expected<bool, ToolError> {
    struct stat info {};
    const bool existed = ::lstat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (auto made = make_directories(target); !made)
      return unexpected(io_error("create directory", target, made.error()));
    return existed;
  };
  auto creating = run_blocking(std::move(create));
  auto created = co_await std::move(creating);
  if (!created) co_return unexpected(std::move(created.error()));
  const std::string_view word = *created ? "Already exists:" : "Created";
  co_return ToolOutput{fmt::format("{} {}", word, path.display()), {}, std::nullopt};
}

void fs_mkdir_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Create directory",
      .description = "Create a directory and any missing parent directories. Succeeds if it already exists.",
      .input_schema = std::make_shared<const json>(input_schema_for<MkdirArgs>()),
      .annotations = {.read_only = false, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &fs_mkdir_call,
  });
}

}  // namespace quorvel::tools::fs
