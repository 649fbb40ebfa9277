/*
 * Writes text to a file for the fs_write tool, in one of three modes parsed from JSON into
 * WriteArgs. The handler resolves and authorizes the path, then on a blocking thread reaches the
 * approved place again and stats it to learn whether it is a directory or already exists.
 * Create-new captures a checkpoint, writes atomically, and stores the checkpoint only after the
 * file exists. Overwrite and append record a checkpoint before writing: overwrite goes through the
 * atomic write, and append opens the file in place with O_APPEND. The reply names the action and
 * gives byte and line counts, measured before the content is moved away.
 */
#include "tools/fs/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "tools/run_blocking.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/atomic_write.hpp"
#include "tools/fs/checkpoint.hpp"
#include "tools/fs/io_error.hpp"
#include "tools/fs/steps.hpp"
#include "tools/fs/approved_place.hpp"

namespace quorvel::tools::fs {

namespace {

// The registered tool name, also passed to authorize and to both checkpoint calls as the label of
// this write.
constexpr std::string_view kName = "fs_write";

// Overwrite is what an absent `mode` gives, through the member initializer and the field's
// with_default.
enum class WriteMode { Overwrite, Append, CreateNew };

struct WriteArgs {
  std::string path;
  std::string content;
  WriteMode mode = WriteMode::Overwrite;
};

}  // namespace
}  // namespace quorvel::tools::fs

namespace quorvel::tools {
// Gives each mode its JSON spelling and help text for the tool's argument schema.
template <>
struct EnumSpec<fs::WriteMode> {
  static constexpr std::string_view name = "WriteMode";
  static constexpr std::string_view description = "How `fs_write` treats an existing file.";
  static constexpr std::array values = {
      EnumValue<fs::WriteMode>{fs::WriteMode::Overwrite, "overwrite", "Replace the file, or create it."},
      EnumValue<fs::WriteMode>{fs::WriteMode::Append, "append", "Add to the end of the file, or create it."},
      EnumValue<fs::WriteMode>{fs::WriteMode::CreateNew, "create_new", "Create the file; fail if it already exists."},
  };
};

template <>
struct RecordSpec<fs::WriteArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = fs::WriteArgs;
    return std::make_tuple(field("path", &A::path, "File to write. Missing parent directories are created."),
                           field("content", &A::content, "Full text to write."),
                           field("mode", &A::mode, "`overwrite` (default), `append` or `create_new`.").with_default());
  }
};
}  // namespace quorvel::tools

namespace quorvel::tools::fs {

namespace {

struct Target {
  bool is_directory = false;
  bool exists = false;
};

// Any stat failure, not only a missing file, yields {false, false}, so the caller treats the path
// as absent. stat follows symbolic links, so a link to a directory reads as a directory.
Target look_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Target{};
  return Target{S_ISDIR(info.st_mode), true};
}

/// Lines as a person counts them: the pieces between line feeds, a final line feed not starting
/// another line.
std::size_t line_count(std::string_view text) {
  // Worked values: "a\nb" gives 1 + 1 = 2; "a\nb\n" gives 2 + 0 = 2; "\n" gives 1; "" gives 0.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
         (!text.empty() && text.back() != '\n' ? 1 : 0);
}

/// Appends all of `bytes` to the open `fd` and closes it.
Expected<void, ToolError> append_to(int fd, const std::filesystem::path& path, std::string_view bytes) {
  // write may accept fewer bytes than asked, so the loop resumes at `done` until every byte is
  // out. An empty `bytes` skips the loop and only closes.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted call wrote nothing, so it is retried without advancing.
    if (wrote < 0 && errno == EINTR) continue;
    // A zero return is treated as failure so that the loop cannot spin without progress.
    if (wrote <= 0) {
      // The error is taken before close runs, because close can overwrite errno.
      const auto error = wrote < 0 ? common::IoError::last() : common::IoError::from_kind("write zero");
      ::close(fd);
      return unexpected(io_error("append to", path, error));
    }
    done += static_cast<std::size_t>(wrote);
  }
  // close() reports a write the kernel could not complete (on network file systems, for one).
  if (::close(fd) != 0) return unexpected(io_error("flush", path, common::IoError::last()));
  return {};
}

Expected<void, ToolError> append_at(const ReachedPlace& place, std::string_view bytes) {
  const auto& path = place.path;
  // A negative folder descriptor means the parent directory could not be reached or created, and
  // absent_folder holds the errno to report.
  if (place.folder.get() < 0) {
    return unexpected(
        io_error("create directory", path.parent_path(), common::IoError::from_errno(place.absent_folder)));
  }
  // Opened relative to the reached folder's descriptor. O_NOFOLLOW refuses a symbolic link as the
  // final name, O_APPEND puts every write at the current end, and O_CREAT makes a missing file
  // with 0666 less the process umask.
  const int fd = ::openat(place.folder.get(), place.name.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
  if (fd < 0) return unexpected(io_error("open", path, common::IoError::last()));
  return append_to(fd, path, bytes);
}

}  // namespace

asio::awaitable<ToolCallResult> fs_write_call(const ToolContext& context, json arguments) {
  auto args = parse_args<WriteArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  auto noting = note_on_pool(context, args->path);
  auto noted = co_await std::move(noting);
  if (!noted) co_return unexpected(std::move(noted.error()));
  ApprovedPlace place = std::move(*noted);
  // Records the asks_user result for a write risk on the place before authorize is asked about its
  // resolved path.
  place.asked = asks_user(context, place, Risk::Write);
  auto gate = authorize(context, std::string(kName), "Write to", place.resolved, Risk::Write);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // Before anything is recorded or written, the place must still be the one the user approved.
  const std::filesystem::path& path = place.resolved.path;
  // MissingFolders::Leave only reaches the approved place again, without creating parent folders,
  // and look_at stats the path only after that check succeeds.
  auto looking = run_blocking([roots = roots_of(context), place]() -> Expected<Target, ToolError> {
    auto reached = reach_place(roots, place, MissingFolders::Leave);
    if (!reached) return unexpected(std::move(reached.error()));
    return look_at(place.resolved.path);
  });
  auto looked = co_await std::move(looking);
  if (!looked) co_return unexpected(std::move(looked.error()));
  const Target target = *looked;
  if (target.is_directory)
    co_return unexpected(ToolError::message(fmt::format("{} is a directory", display_path(path))));

  const WriteMode mode = args->mode;
  const std::size_t bytes = args->content.size();
  // Both counts are taken here because the content is moved into the write below.
  const std::size_t lines = line_count(args->content);

  if (mode == WriteMode::CreateNew) {
    if (target.exists) co_return unexpected(ToolError::message(already_exists_text(path)));
    // The record ("did not exist") is stored only once the file was created: if another program
    // creates the file meanwhile, the write fails, and an undo must not delete that file.
    auto capturing = capture_checkpoint(context, place, kName);
    auto captured = co_await std::move(capturing);
    if (!captured) co_return unexpected(std::move(captured.error()));
    auto writing = atomic_write_approved(roots_of(context), place, std::move(args->content), ReplaceMode::CreateNew);
    auto written = co_await std::move(writing);
    if (!written) co_return unexpected(std::move(written.error()));
    // The checkpoint is pushed only when capture produced one and the context holds a checkpoint
    // list.
    if (*captured && context.checkpoints) push_checkpoint(*context.checkpoints, std::move(**captured));
  } else {
    // A failed record stops the call before anything is written, so a write is never left without
    // its checkpoint.
    auto recording = record_checkpoint(context, place, kName);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return unexpected(std::move(recorded.error()));
    if (mode == WriteMode::Overwrite) {
      auto writing = atomic_write_approved(roots_of(context), place, std::move(args->content));
      auto written = co_await std::move(writing);
      if (!written) co_return unexpected(std::move(written.error()));
    } else {
      auto appending = run_blocking(
          [roots = roots_of(context), place, content = std::move(args->content)]() -> Expected<void, ToolError> {
            // Here missing parent folders are created, as the `path` field's description promises.
            auto reached = reach_place(roots, place, MissingFolders::Create);
            if (!reached) return unexpected(std::move(reached.error()));
            return append_at(*reached, content);
          });
      auto appended = co_await std::move(appending);
      if (!appended) co_return unexpected(std::move(appended.error()));
    }
  }

  // Chosen from the stat taken before writing. An append to a missing file reads "Created"; an
  // append to an existing one reads "Appended"; an overwrite of an existing one reads "Overwrote".
  const std::string_view verb = !target.exists ? "Created" : mode == WriteMode::Append ? "Appended" : "Overwrote";
  co_return ToolOutput{fmt::format("{} {} ({} bytes, {} lines)", verb, display_path(path), bytes, lines), {}, {}};
}

// Marked destructive and not idempotent: an overwrite replaces content, and appending twice adds
// the text twice.
void fs_write_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Write file",
      .description =
          "Create a file, replace its contents, or append to it. Overwrites are atomic and checkpointed, so fs_undo "
          "can revert them. To change part of an existing file, prefer fs_edit.",
      .input_schema = std::make_shared<const json>(input_schema_for<WriteArgs>()),
      .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
      .handler = &fs_write_call,
  });
}

}  // namespace quorvel::tools::fs
