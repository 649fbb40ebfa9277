#include "tools/fs/delete.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/utf.hpp"
#include "platform/trash.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/manage.hpp"
#include "tools/fs/steps.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::fs {

namespace {

struct DeleteArgs {
  std::string path;
};

}  // namespace

}  // namespace quorvel::tools::fs

namespace quorvel::tools {

template <>
struct RecordSpec<fs::DeleteArgs> {
  static constexpr std::string_view name = "DeleteArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(field("path", &fs::DeleteArgs::path, "File or directory to move to the Recycle Bin."));
  }
};

}  // namespace quorvel::tools

namespace quorvel::tools::fs {

namespace {

constexpr std::string_view kName = "fs_delete";

bool is_workspace_root(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& path) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::filesystem::path& root) {
    return is_at_or_below(path, root) && is_at_or_below(root, path);
  });
}

}  // namespace

asio::awaitable<ToolCallResult> fs_delete_call(const ToolContext& context, json arguments) {
  auto args = parse_args<DeleteArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  auto resolving = resolve_on_pool(context, std::move(args->path));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  const policy::ResolvedPath path = std::move(*resolved);
  if (context.policy && is_workspace_root(context.policy->roots, path.path)) {
    co_return unexpected(ToolError::message("a workspace root cannot be deleted"));
  }

  auto gate = authorize(context, std::string(kName), "Move to the Recycle Bin:", path, Risk::High);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // Checked after the approval, so the user may be asked about a path that turns out missing.
  auto trash = [path]() -> Expected<void, ToolError> {
    struct stat info {};
    if (::stat(path.path.c_str(), &info) != 0) {
      return unexpected(ToolError::message(fmt::format("{} does not exist", path.display())));
    }
    auto moved = platform::move_to_trash(path.path);
    if (!moved) {
      return unexpected(ToolError::message(
          fmt::format("cannot move {} to the Recycle Bin: {}", path.display(), common::utf8_lossy(moved.error()))));
    }
    return {};
  };
  auto trashing = run_blocking(std::move(trash));
  auto trashed = co_await std::move(trashing);
  if (!trashed) co_return unexpected(std::move(trashed.error()));
  co_return ToolOutput{fmt::format("Moved {} to the Recycle Bin", path.display()), {}, std::nullopt};
}

void fs_delete_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Delete",
      .description = "Delete a file or directory by moving it to the Recycle Bin, so the user can recover it. Quorvel "
                     "never deletes "
                     "permanently.",
      .input_schema = std::make_shared<const json>(input_schema_for<DeleteArgs>()),
      .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
      .handler = &fs_delete_call,
  });
}

}  // namespace quorvel::tools::fs
