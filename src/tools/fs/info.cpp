#include "tools/fs/info.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "tools/run_blocking.hpp"
#include "common/text_format.hpp"
#include "platform/no_follow.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/io_error.hpp"
#include "tools/fs/whole_file.hpp"
#include "tools/text_codec.hpp"

namespace quorvel::tools {
namespace fs {
namespace {

struct InfoArgs {
  std::string path;
};

}  // namespace
}  // namespace fs

template <>
struct RecordSpec<fs::InfoArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() { return std::make_tuple(field("path", &fs::InfoArgs::path, "File or directory to inspect.")); }
};

namespace fs {
namespace {

constexpr std::string_view kName = "fs_info";
constexpr std::string_view kTitle = "File information";
constexpr std::string_view kDescription =
    "Get metadata for a file or directory: type, size, timestamps, read-only flag and, for text files, line count, "
    "encoding and line endings.";

// The facts the metadata gives, read without following a final link.
struct Metadata {
  std::string_view type;
  std::uint64_t size = 0;
  bool read_only = false;
  bool regular = false;
  std::int64_t modified = 0;
  std::int64_t created = 0;
};

Expected<Metadata, common::IoError> read_metadata(const platform::ParentFolder& at) {
  struct statx st {};
  if (::statx(at.folder.get(), at.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return unexpected(common::IoError::last());
  }
  Metadata m;
  const mode_t mode = st.stx_mode;
  m.type = S_ISLNK(mode) ? "symlink" : S_ISDIR(mode) ? "directory" : "file";
  m.regular = S_ISREG(mode);
  m.size = st.stx_size;
  // Read-only on Linux: no write bit for anyone.
  m.read_only = (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  m.modified = st.stx_mtime.tv_sec;
  // The birth time where the file system records it, else the modification time.
  m.created = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime.tv_sec : m.modified;
  return m;
}

// Lines as fs_read splits them: each ends at an LF, a final LF opens no empty line.
std::uint64_t count_lines(std::string_view text) {
  const auto lf = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return lf + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The path policy follows a dangling link to where it points; fs_info describes the link
// itself. When the resolved path does not exist and the argument's last component is a link
// that leads nowhere, that link is the one meant. It counts as inside the workspace only when
// both the link and its target do.
std::optional<policy::ResolvedPath> dangling_link(const ToolContext& ctx, const std::string& input,
                                                  const policy::ResolvedPath& resolved) {
  struct stat st {};
  if (::lstat(resolved.path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  const std::size_t separator = input.find_last_of("/\\");
  const std::string name = separator == std::string::npos ? input : input.substr(separator + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::optional<std::string> parent;
  if (separator != std::string::npos) parent = separator == 0 ? input.substr(0, 1) : input.substr(0, separator);
  auto folder = resolve_tool_path(ctx, parent);
  if (!folder) return std::nullopt;
  std::filesystem::path link = folder->path / name;
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ::stat(link.c_str(), &st) == 0) return std::nullopt;
  return policy::ResolvedPath{std::move(link), resolved.inside_workspace && folder->inside_workspace};
}

}  // namespace

Expected<ToolOutput, ToolError> inspect_path(const policy::ResolvedPath& target, std::uint64_t max_file_bytes) {
  // The item is reached through its folder, opened without following links: a folder of the
  // resolved path swapped for a link since is refused, never followed.
  auto at = platform::open_parent_no_follow(target.path);
  if (!at) return unexpected(io_error("inspect", target.path, std::move(at.error())));
  auto metadata = read_metadata(*at);
  if (!metadata) return unexpected(io_error("inspect", target.path, std::move(metadata.error())));
  const Metadata& m = *metadata;
  const std::string path = target.display();
  const std::string modified = common::format_rfc3339(m.modified);

  json info = {
      {"created", common::format_rfc3339(m.created)},
      {"inside_workspace", target.inside_workspace},
      {"modified", modified},
      {"path", path},
      {"read_only", m.read_only},
      {"size_bytes", m.size},
      {"type", m.type},
  };
  std::string text = fmt::format("{} ({}, {})", path, m.type, common::format_size(m.size));

  // Text analysis: plain files up to the limit only; special files are never opened.
  if (m.type == "file" && m.regular && m.size <= max_file_bytes) {
    auto bytes = read_whole_file_at(at->folder.get(), at->name, max_file_bytes);
    if (!bytes &&
        (bytes.error().kind == WholeFileError::Kind::Open || bytes.error().kind == WholeFileError::Kind::Read)) {
      return unexpected(io_error("read", target.path, std::move(bytes.error().io)));
    }
    // A file replaced by something else, or grown past the limit, since its metadata was read is
    // described from the metadata alone.
    if (bytes) {
      const auto decoded = decode_text(*bytes);
      info["binary"] = !decoded.has_value();
      if (decoded) {
        const std::uint64_t lines = count_lines(decoded->text);
        const std::string_view encoding = text_encoding_name(decoded->encoding);
        const std::string_view line_ending = decoded->crlf ? "CRLF" : "LF";
        info["text"] = {{"encoding", encoding}, {"line_ending", line_ending}, {"lines", lines}};
        text += fmt::format("\n{} lines, {}, {} line endings", lines, encoding, line_ending);
      } else {
        info["text"] = nullptr;
      }
    }
  }
  text += fmt::format("\nModified {}", modified);
  if (m.read_only) text += "\nRead-only";
  return ToolOutput{std::move(text), {}, std::move(info)};
}

namespace {

// The blocking steps. The jobs own copies of what they use: an abandoned call may leave them
// running.
auto resolve_in_pool(const ToolContext& ctx, const std::string& input) {
  return run_blocking([context = ctx, input]() -> Expected<policy::ResolvedPath, ToolError> {
    auto target = resolve_tool_path(context, input);
    if (!target) return target;
    if (auto link = dangling_link(context, input, *target)) return std::move(*link);
    return target;
  });
}

auto inspect_in_pool(const policy::ResolvedPath& target, std::uint64_t max_file_bytes) {
  return run_blocking([target, max_file_bytes] { return inspect_path(target, max_file_bytes); });
}

}  // namespace

asio::awaitable<ToolCallResult> fs_info_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<InfoArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));

  auto resolving = resolve_in_pool(ctx, args->path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  const policy::ResolvedPath target = std::move(*resolved);

  auto gate = authorize(ctx, std::string(kName), "Inspect", target, Risk::Read);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  auto inspecting = inspect_in_pool(target, ctx.max_file_bytes);
  auto inspected = co_await std::move(inspecting);
  co_return inspected;
}

void fs_info_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<InfoArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &fs_info_call,
  });
}

}  // namespace fs
}  // namespace quorvel::tools
