#include "tools/fs/delete.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/runtime.hpp"
#include "common/utf.hpp"
#include "platform/trash.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/manage.hpp"
#include "tools/fs/steps.hpp"

namespace quorvel::tools::fs {

namespace {

bool is_workspace_root(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& path) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::filesystem::path& root) {
    return is_at_or_below(path, root) && is_at_or_below(root, path);
  });
}

}  // namespace

asio::awaitable<ToolCallResult> fs_delete(const ToolContext& context, json arguments) {
  auto args = parse_args<DeleteArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  auto resolved = co_await resolve_on_pool(context, std::move(args->path));
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  const policy::ResolvedPath path = std::move(*resolved);
  if (context.policy && is_workspace_root(context.policy->roots, path.path)) {
    co_return unexpected(ToolError::message("a workspace root cannot be deleted"));
  }

  std::string tool = "fs_delete";
  std::string verb = "Move to the Recycle Bin:";
  policy::ResolvedPath asked = path;
  auto allowed = co_await authorize(context, std::move(tool), std::move(verb), std::move(asked), Risk::High);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // Checked after the approval, so the user may be asked about a path that turns out missing.
  auto trash = [target = path.path]() -> Expected<bool, std::string> {
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) return false;
    auto moved = platform::move_to_trash(target);
    if (!moved) return unexpected(std::move(moved.error()));
    return true;
  };
  auto trashed = co_await common::run_blocking(std::move(trash));
  if (!trashed) co_return unexpected(ToolError::message(trashed.error().message()));
  if (!*trashed) {
    co_return unexpected(ToolError::message(fmt::format("cannot move {} to the Recycle Bin: {}", path.display(),
                                                        common::utf8_lossy(trashed->error()))));
  }
  if (!**trashed) co_return unexpected(ToolError::message(fmt::format("{} does not exist", path.display())));
  co_return ToolOutput{fmt::format("Moved {} to the Recycle Bin", path.display()), {}, std::nullopt};
}

void fs_delete_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      "fs_delete",
      "Delete",
      "Delete a file or directory by moving it to the Recycle Bin, so the user can recover it. Quorvel never deletes "
      "permanently.",
      std::make_shared<const json>(input_schema_for<DeleteArgs>()),
      ToolAnnotations{.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
      &fs_delete,
  });
}

}  // namespace quorvel::tools::fs
