/*
 * Implements the fs_delete tool, which moves one file or folder to the Trash. The handler parses
 * the path, notes it on the pool and marks whether the user is asked at high risk. It refuses a
 * workspace root before asking, then awaits authorization. After that, on the blocking pool, it
 * reaches the place again and moves the item through its open folder. The definition registers the
 * handler as destructive and not idempotent.
 */
#include "tools/fs/delete.hpp"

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

// True only when `path` is one of the roots itself: the root is at or below the path and the path
// at or below the root. A folder inside a root is below it but not above it, so it can still be
// deleted.
bool is_workspace_root(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& path) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::filesystem::path& root) {
    return is_at_or_below(path, root) && is_at_or_below(root, path);
  });
}

}  // namespace

asio::awaitable<ToolCallResult> fs_delete_call(const ToolContext& context, json arguments) {
  auto args = parse_args<DeleteArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  auto noting = note_on_pool(context, std::move(args->path));
  auto noted = co_await std::move(noting);
  if (!noted) co_return unexpected(std::move(noted.error()));
  ApprovedPlace place = std::move(*noted);
  // Set on the place before it is copied into the blocking job, so the reach step knows whether
  // the user was asked.
  place.asked = asks_user(context, place, Risk::High);
  const policy::ResolvedPath& path = place.resolved;
  // Without a policy there are no roots to compare, and the check is skipped.
  if (context.policy && is_workspace_root(context.policy->roots, path.path)) {
    co_return unexpected(ToolError::message("a workspace root cannot be deleted"));
  }

  auto gate = authorize(context, std::string(kName), "Move to the Recycle Bin:", path, Risk::High);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // The item is looked for after the approval, so the user may be asked about a path that turns
  // out missing; it must be the item the user was asked about, reached through its folder.
  auto trash = [roots = roots_of(context), place]() -> Expected<void, ToolError> {
    // Missing folders are left as they are, so a path under a missing folder ends in the "does not
    // exist" error, not in new folders.
    auto reached = reach_place(roots, place, MissingFolders::Leave);
    if (!reached) return unexpected(std::move(reached.error()));
    // Existence is checked only here, after the approval, so a missing item is reported only after
    // the user was asked.
    if (!reached->exists) {
      return unexpected(ToolError::message(fmt::format("{} does not exist", place.resolved.display())));
    }
    // The move goes through the reached folder's handle and the entry name, so what is moved is
    // the entry under the folder that was reached.
    auto moved = platform::move_to_trash_at(reached->folder.get(), reached->name, reached->path);
    if (!moved) {
      // The platform error is turned into UTF-8 with lossy decoding so it can go into the message.
      return unexpected(ToolError::message(fmt::format("cannot move {} to the Recycle Bin: {}",
                                                       place.resolved.display(), common::utf8_lossy(moved.error()))));
    }
    return {};
  };
  auto trashing = run_blocking(std::move(trash));
  auto trashed = co_await std::move(trashing);
  if (!trashed) co_return unexpected(std::move(trashed.error()));
  // The reply names the resolved path.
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
