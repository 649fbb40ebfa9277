/*
 * Implements fs_mkdir. The handler resolves the path and notes what stands there on the blocking
 * pool, asks the gate for a write, then on the blocking pool reaches the place again. There it
 * makes missing parent folders one by one beneath the approved folder and creates the last name
 * with mkdirat. A folder already at that name gives the reply "Already exists:" instead of an
 * error; every other failure becomes an I/O error naming the target.
 */
#include "tools/fs/mkdir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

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
  auto noting = note_on_pool(context, std::move(args->path));
  auto noted = co_await std::move(noting);
  if (!noted) co_return unexpected(std::move(noted.error()));
  ApprovedPlace place = std::move(*noted);
  // Recorded before the gate is asked, so that a place found changed when it is reached again is
  // reported with the approval or without it.
  place.asked = asks_user(context, place, Risk::Write);
  const policy::ResolvedPath& path = place.resolved;

  auto gate = authorize(context, std::string(kName), "Create directory", path, Risk::Write);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // Whether a folder stood there already (not a link to one) decides the reply. The missing
  // folders are made one by one below the approved folder, never through a link.
  auto create = [roots = roots_of(context), place]() -> Expected<bool, ToolError> {
    const auto& target = place.resolved.path;
    auto reached = reach_place(roots, place, MissingFolders::Create);
    if (!reached) return unexpected(std::move(reached.error()));
    // A negative descriptor means the parent folders could not be reached or made; absent_folder
    // holds the errno that explains why.
    if (reached->folder.get() < 0) {
      return unexpected(io_error("create directory", target, common::IoError::from_errno(reached->absent_folder)));
    }
    const int folder = reached->folder.get();
    struct stat info {};
    // Looked up before mkdirat and without following a link, so a link to a folder, or a file, at
    // the name does not count as existing.
    const bool existed =
        ::fstatat(folder, reached->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    if (::mkdirat(folder, reached->name.c_str(), 0777) != 0) {
      const auto failure = common::IoError::last();
      // EEXIST is accepted only when fstatat saw a real folder; EEXIST over a file or a link stays
      // an error, as does every other errno.
      if (failure.code() != EEXIST || !existed) return unexpected(io_error("create directory", target, failure));
    }
    return existed;
  };
  auto creating = run_blocking(std::move(create));
  auto created = co_await std::move(creating);
  if (!created) co_return unexpected(std::move(created.error()));
  // For a path shown as out/logs the reply is "Already exists: out/logs" or "Created out/logs".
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
