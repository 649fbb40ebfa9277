/*
 * Implements the fs_list tool. The handler parses the arguments, resolves the path on the blocking
 * pool, asks for read permission, and then runs list_job on the pool. list_job refuses anything
 * that is not a real folder, checked without following a link, and hands the folder to list_tree.
 * list_tree walks it, writing one indented line per entry into an output buffer whose budget keeps
 * room for a footer. The walk stops when either the entry cap or the byte budget is reached.
 */
#include "tools/fs/list.hpp"
#include "tools/fs/steps.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tools/run_blocking.hpp"
#include "common/text_format.hpp"
#include "platform/no_follow.hpp"
#include "common/utf.hpp"
#include "policy/path_policy.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/output_buffer.hpp"
#include "tools/fs/walk.hpp"

namespace quorvel::tools {
namespace fs {
namespace {

// Parsed tool arguments. An unset optional means the caller left it out: path goes unset to
// resolve_on_pool, and depth is settled by effective_depth.
struct ListArgs {
  std::optional<std::string> path;
  std::optional<std::uint64_t> depth;
  bool include_hidden = false;
  bool include_ignored = false;
};

}  // namespace
}  // namespace fs

// Field descriptions that parse_args and input_schema_for use for ListArgs; with_default lets a
// caller omit each field.
template <>
struct RecordSpec<fs::ListArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using fs::ListArgs;
    return std::make_tuple(
        field("path", &ListArgs::path, "Directory to list. Defaults to the first workspace root.").with_default(),
        field("depth", &ListArgs::depth, "How many levels to descend, from 1 to 8. Defaults to 2.")
            .usize()
            .with_default(),
        field("include_hidden", &ListArgs::include_hidden, "Include hidden files and directories. Defaults to false.")
            .with_default(),
        field("include_ignored", &ListArgs::include_ignored,
              "Also list files excluded by .gitignore and similar files. Defaults to false.")
            .with_default());
  }
};

namespace fs {
namespace {

constexpr std::string_view kName = "fs_list";
constexpr std::string_view kTitle = "List directory";
constexpr std::string_view kDescription =
    "List a directory as an indented tree with file sizes. Respects .gitignore by default. Use depth to control "
    "how far it descends.";

// The clamp is done in 64 bits before narrowing, so a huge request cannot wrap. Examples: absent
// gives 2, 0 gives 1, 5 stays 5, 20 gives 8.
std::size_t effective_depth(const std::optional<std::uint64_t>& depth) {
  const std::uint64_t wanted = depth.value_or(kListDefaultDepth);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 1, kListMaxDepth));
}

// The walk and the folder check, as one blocking job.
Expected<std::string, ToolError> list_job(const std::filesystem::path& root, std::size_t max_output_bytes,
                                          std::size_t entry_cap, bool include_hidden, bool include_ignored,
                                          std::size_t depth) {
  // Without following a link: the walk does not either.
  struct stat st {};
  // Reaching the name through its parent and calling fstatat without following means a link to a
  // folder counts as "not a directory", as does any path whose parent cannot be opened.
  auto at = platform::open_parent_no_follow(root);
  if (!at || ::fstatat(at->folder.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return unexpected(ToolError::message(
        fmt::format("{} is not a directory; use fs_info or fs_read for files", policy::display_path(root))));
  }
  return list_tree(root, max_output_bytes, entry_cap, include_hidden, include_ignored, depth);
}

}  // namespace

std::string list_tree(const std::filesystem::path& root, std::size_t max_output_bytes, std::size_t entry_cap,
                      bool include_hidden, bool include_ignored, std::size_t depth) {
  // Keeps kListFooterReserve bytes free for the footer, with a floor of 1. For example, 10000
  // gives 9744, while 100 gives min(100, 256) = 100, so 0, then 1.
  const std::size_t budget =
      std::max<std::size_t>(max_output_bytes - std::min(max_output_bytes, kListFooterReserve), 1);
  OutputBuffer out(budget);
  std::size_t count = 0;
  std::size_t unreadable = 0;
  // The folder itself, marked as a folder by a trailing separator (the file-system root has one).
  const std::string shown_root = policy::display_path(root);
  out.push_line(shown_root.ends_with('/') ? shown_root : shown_root + "/");

  WalkOptions options;
  options.max_depth = depth;
  options.skip_hidden = !include_hidden;
  options.use_ignore_files = !include_ignored;
  Walker walker(root.native(), std::move(options));
  std::string line;
  while (auto item = walker.next()) {
    if (!item->has_value()) {
      // Every walker error names a path: a folder that cannot be opened, an entry that vanished.
      ++unreadable;
      continue;
    }
    const WalkEntry& entry = **item;
    // Depth 0 is the root itself, already written above.
    if (entry.depth == 0) continue;
    // Checked before an entry is written, so at most entry_cap entries appear; reaching the cap
    // also triggers the "stopped" note below.
    if (count == entry_cap) break;
    // Two spaces per level: depth 1 is indented 2 spaces, depth 3 is indented 6.
    line.assign(2 * entry.depth, ' ');
    line += common::utf8_lossy(entry.name);
    if (entry.kind == EntryKind::Directory) {
      line += '/';
    } else {
      // The entry's own size: a link is not followed. Unreadable metadata leaves the size empty.
      line += "  ";
      if (auto metadata = walker.metadata()) line += common::format_size(static_cast<std::uint64_t>(metadata->st_size));
    }
    // A line that does not fit ends the listing uncounted, so the count in the note matches the
    // lines shown.
    if (!out.push_line(line)) break;
    ++count;
  }

  std::vector<std::string> notes;
  // Both kinds of cut-off share one note. Unreadable entries get their own note, and all notes are
  // joined into one bracketed line.
  if (count == entry_cap || out.full()) {
    notes.push_back(fmt::format("Listing stopped after {} entries. List a subdirectory or lower the depth.", count));
  }
  if (unreadable > 0) {
    notes.push_back(fmt::format("{} entries could not be read (permission denied or removed).", unreadable));
  }
  std::string text = out.take();
  if (!notes.empty()) {
    if (!text.empty()) text += '\n';
    text += fmt::format("[{}]", fmt::join(notes, " "));
  }
  return text;
}

namespace {

// The listing runs on the blocking pool; the job owns copies of what it uses (an abandoned call
// may leave it running).
auto list_in_pool(const ToolContext& ctx, const std::filesystem::path& root, const ListArgs& args) {
  // Everything the job needs is captured by value, and depth is clamped here, so the job keeps
  // nothing that refers to ctx or args.
  return run_blocking([root, max_output = ctx.max_output_bytes, cap = ctx.max_entries, hidden = args.include_hidden,
                       ignored = args.include_ignored, depth = effective_depth(args.depth)] {
    return list_job(root, max_output, cap, hidden, ignored, depth);
  });
}

}  // namespace

// Runs in sequence: parse, resolve, authorize as a read, then list. The first failure is returned
// as the call's error, and a success becomes the output text.
asio::awaitable<ToolCallResult> fs_list_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<ListArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));

  auto resolving = resolve_on_pool(ctx, args->path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  const policy::ResolvedPath target = std::move(*resolved);

  auto gate = authorize(ctx, std::string(kName), "List", target, Risk::Read);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  auto listing = list_in_pool(ctx, target.path, *args);
  auto listed = co_await std::move(listing);
  if (!listed) co_return unexpected(std::move(listed.error()));
  co_return ToolOutput{std::move(*listed), {}, std::nullopt};
}

void fs_list_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<ListArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &fs_list_call,
  });
}

}  // namespace fs
}  // namespace quorvel::tools
