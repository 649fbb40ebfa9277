/*
 * Implements fs_undo. The newest checkpoint is taken from the session's store, either for one
 * resolved path or for any path. Its path is resolved and noted again and the gate is asked for a
 * write. Then either the previous contents are written back atomically, or the file the change
 * created is removed. When the gate refuses or the restore fails, the record is pushed back into
 * the store so a later call can try it again.
 */
#include "tools/fs/undo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>

#include "tools/run_blocking.hpp"
#include "common/text_format.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/atomic_write.hpp"
#include "tools/fs/checkpoint.hpp"
#include "tools/fs/io_error.hpp"
#include "tools/fs/steps.hpp"

namespace quorvel::tools::fs {

namespace {

constexpr std::string_view kName = "fs_undo";

struct UndoArgs {
  std::optional<std::string> path;
};

}  // namespace
}  // namespace quorvel::tools::fs

namespace quorvel::tools {
template <>
struct RecordSpec<fs::UndoArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(field("path", &fs::UndoArgs::path,
                                 "File to restore. When omitted, the most recent change to any file is undone.")
                               .with_default());
  }
};
}  // namespace quorvel::tools

namespace quorvel::tools::fs {

namespace {

/// Removes the file a change created, through its folder; a file already gone counts as removed.
Expected<void, ToolError> remove_created(const std::vector<std::filesystem::path>& roots, const ApprovedPlace& place) {
  // With Leave, no parent folders are made just to remove a file.
  auto reached = reach_place(roots, place, MissingFolders::Leave);
  if (!reached) return unexpected(std::move(reached.error()));
  if (!reached->exists) return {};
  // Flag 0 unlinks a file, not a folder; ENOENT means the file went away between reaching and
  // unlinking, which counts as removed.
  if (::unlinkat(reached->folder.get(), reached->name.c_str(), 0) != 0 && errno != ENOENT)
    return unexpected(io_error("remove", place.resolved.path, common::IoError::last()));
  return {};
}

}  // namespace

asio::awaitable<ToolCallResult> fs_undo_call(const ToolContext& context, json arguments) {
  auto args = parse_args<UndoArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));

  std::optional<policy::ResolvedPath> wanted;
  // Only a given path is resolved, so that take can match the checkpoints' recorded paths against
  // it.
  if (args->path) {
    auto resolving = resolve_on_pool(context, *args->path);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return unexpected(std::move(resolved.error()));
    wanted = std::move(*resolved);
  }

  // Selection and removal happen under the store's lock, so two undos never take one record.
  std::optional<Checkpoint> taken;
  // A null pointer asks for the newest record of any path; a context without a store takes nothing
  // and ends in the error below.
  if (context.checkpoints) taken = context.checkpoints->take(wanted ? &wanted->path : nullptr);
  if (!taken) {
    if (wanted)
      co_return unexpected(ToolError::message(fmt::format("no checkpoint exists for {}", display_path(wanted->path))));
    co_return unexpected(ToolError::message("no checkpoints exist in this session"));
  }
  Checkpoint record = std::move(*taken);

  // The recorded path is resolved again to learn whether it still lies inside the workspace, and
  // what stands there is noted: the restore happens only at that same place.
  auto noting = note_on_pool(context, record.path.native());
  auto noted = co_await std::move(noting);
  if (!noted) co_return unexpected(std::move(noted.error()));
  ApprovedPlace place = std::move(*noted);
  place.asked = asks_user(context, place, Risk::Write);

  auto gate = authorize(context, std::string(kName), "Restore", place.resolved, Risk::Write);
  auto allowed = co_await std::move(gate);
  if (!allowed) {
    // context.checkpoints is non-null here, since a record was taken from it.
    push_checkpoint(*context.checkpoints, std::move(record));
    co_return unexpected(std::move(allowed.error()));
  }

  Expected<void, ToolError> restored;
  std::string_view verb;
  // No previous contents means the change created the file, so undoing it removes the file.
  if (record.previous) {
    verb = "Restored";
    auto writing = atomic_write_approved(roots_of(context), place, *record.previous);
    restored = co_await std::move(writing);
  } else {
    verb = "Removed (it did not exist before)";
    // The unlink blocks, so it runs on the pool with the roots and the place copied into the job.
    auto removing = run_blocking([roots = roots_of(context), place] { return remove_created(roots, place); });
    auto removed = co_await std::move(removing);
    restored = std::move(removed);
  }
  if (!restored) {
    // The record holds the only copy of the previous contents: keep it for another try.
    push_checkpoint(*context.checkpoints, std::move(record));
    co_return unexpected(std::move(restored.error()));
  }

  // Counted after the take, so the record just restored is not included.
  const std::size_t remaining = context.checkpoints->count();
  // Reads, e.g., "Restored notes.txt to its state before {op} at {time}. 3 checkpoints remain."
  co_return ToolOutput{
      fmt::format("{} {} to its state before {} at {}. {} checkpoints remain.", verb, display_path(record.path),
                  record.op, common::format_rfc3339(record.time), remaining),
      {},
      {}};
}

void fs_undo_definition(ToolRegistry& registry) {
  // Registered as destructive: a restore overwrites or removes the current file.
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Undo file change",
      .description =
          "Undo the most recent change Quorvel made to a file with fs_write or fs_edit in this session, restoring its "
          "previous contents (or removing it if it was newly created). Call repeatedly to step further back.",
      .input_schema = std::make_shared<const json>(input_schema_for<UndoArgs>()),
      .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
      .handler = &fs_undo_call,
  });
}

}  // namespace quorvel::tools::fs
