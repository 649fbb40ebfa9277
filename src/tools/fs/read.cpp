/*
 * Implements fs_read. The handler resolves the path on the blocking pool and asks the gate for a
 * read, then opens the file's parent folder without following links, also on the pool. A name
 * whose extension is in kImageTypes is read whole up to kImageLimit and returned base64-encoded
 * with its MIME type. Any other file goes through read_text_file_at under the context's file limit
 * and is rendered as a numbered window chosen by offset and limit, followed by a bracketed footer
 * of notes.
 */
#include "tools/fs/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/utf.hpp"
#include "platform/no_follow.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/io_error.hpp"
#include "tools/fs/output_buffer.hpp"
#include "tools/fs/steps.hpp"
#include "tools/fs/text_file.hpp"
#include "tools/fs/whole_file.hpp"
#include "tools/output_limits.hpp"
#include "tools/run_blocking.hpp"
#include "tools/text_codec.hpp"

namespace quorvel::tools::fs {

namespace {

constexpr std::string_view kName = "fs_read";

// Images above this many bytes are refused with a message giving both sizes; the context's
// text-file limit does not apply to them.
constexpr std::uint64_t kImageLimit = 5242880;
constexpr std::uint64_t kDefaultLines = 2000;
// Longest line kept, passed to truncate_line for each shown line.
constexpr std::size_t kLineChars = 2000;
// Bytes of max_output_bytes held back for the bracketed footer, which is appended after the buffer
// is taken.
constexpr std::size_t kFooterReserve = 256;

struct ReadArgs {
  std::string path;
  std::optional<std::int64_t> offset;
  std::optional<std::uint64_t> limit;
};

}  // namespace
}  // namespace quorvel::tools::fs

namespace quorvel::tools {
template <>
struct RecordSpec<fs::ReadArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = fs::ReadArgs;
    return std::make_tuple(
        field("path", &A::path, "File to read. Relative paths resolve against the first workspace root."),
        field("offset", &A::offset,
              "First line to return, starting at 1. A negative value counts from the end:\n-50 returns the last 50 "
              "lines.")
            .with_default(),
        field("limit", &A::limit, "Maximum number of lines to return. Defaults to 2000.").usize().with_default());
  }
};
}  // namespace quorvel::tools

namespace quorvel::tools::fs {

namespace {

struct ImageType {
  std::string_view extension;
  std::string_view mime_type;
};
constexpr std::array<ImageType, 5> kImageTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
}};

/// The image type named by the file name's extension (the text after the last dot of the last
/// component, compared without ASCII case), or null. A name whose only dot leads it has none.
const ImageType* image_type(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // ".." and names that are not valid UTF-8 never count as images.
  if (name.empty() || name == ".." || !common::is_valid_utf8(name)) return nullptr;
  const std::size_t dot = name.rfind('.');
  // No dot, or only a leading one: ".png" has no extension, while "shot.PNG" gives "png" after the
  // lowering below.
  if (dot == std::string::npos || dot == 0) return nullptr;
  std::string extension = name.substr(dot + 1);
  // Lowers ASCII letters only, without a locale.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const ImageType& type : kImageTypes) {
    if (type.extension == extension) return &type;
  }
  return nullptr;
}

Expected<ToolOutput, ToolError> read_image(const platform::ParentFolder& at, const std::filesystem::path& path,
                                           const ImageType& type) {
  auto bytes = read_whole_file_at(at.folder.get(), at.name, kImageLimit);
  if (!bytes) {
    const WholeFileError& error = bytes.error();
    // Only TooLarge gets its own text; every other read failure is worded by whole_file_error.
    if (error.kind != WholeFileError::Kind::TooLarge) return unexpected(whole_file_error(path, error));
    return unexpected(ToolError::message(fmt::format("{} is {} bytes; images above {} bytes are not returned",
                                                     display_path(path), error.size, kImageLimit)));
  }
  ToolOutput output;
  output.text = fmt::format("{} ({} bytes)", display_path(path), bytes->size());
  output.content.emplace_back(ImageContent{common::base64(*bytes), std::string(type.mime_type)});
  return output;
}

/// The numbered lines of the window and the footer.
std::string render_window(std::string_view text, bool lossy, const std::filesystem::path& path,
                          std::optional<std::int64_t> offset, std::optional<std::uint64_t> limit,
                          std::size_t max_output_bytes) {
  // Lines end at LF (a CR right before it goes with it); a last piece counts when not empty.
  const auto n = static_cast<std::uint64_t>(count_line_feeds(text)) + (!text.empty() && text.back() != '\n' ? 1 : 0);

  std::uint64_t start = 0;
  if (offset && *offset > 0) {
    start = std::min(static_cast<std::uint64_t>(*offset) - 1, n);
  } else if (offset && *offset < 0) {
    const std::uint64_t back = static_cast<std::uint64_t>(-(*offset + 1)) + 1;
    start = back <= n ? n - back : 0;
  }
  // An absent limit shows kDefaultLines; 0 is raised to 1.
  const std::uint64_t count = !limit ? kDefaultLines : *limit == 0 ? 1 : *limit;

  // Never below 1 byte; with max_output_bytes at or below the reserve no numbered line fits, and
  // only the footer is returned.
  OutputBuffer buffer(
      std::max<std::size_t>(max_output_bytes > kFooterReserve ? max_output_bytes - kFooterReserve : 0, 1));
  std::uint64_t written = 0;
  if (start < n) {
    std::size_t at = 0;
    // Since start < n, each of the first start lines ends with an LF, so find never returns npos
    // here.
    for (std::uint64_t skipped = 0; skipped < start; ++skipped) at = text.find('\n', at) + 1;
    for (std::uint64_t line = start; line < n && written < count; ++line) {
      const std::size_t lf = text.find('\n', at);
      std::string_view piece = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
      // A CR is stripped only before an LF; a last piece without an LF keeps its trailing CR.
      if (lf != std::string_view::npos && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      // Numbers are right-aligned in six columns, e.g. "    42\tline text"; the first line that
      // would overflow the buffer ends the window, and written counts only the lines kept.
      if (!buffer.push_line("{:>6}\t{}", line + 1, truncate_line(piece, kLineChars))) break;
      ++written;
      // After a last piece without an LF, lf is npos, but line then reaches n and the loop ends.
      at = lf + 1;
    }
  }

  std::vector<std::string> notes;
  if (n == 0) {
    notes.push_back(fmt::format("{} is empty.", display_path(path)));
  } else if (start >= n) {
    notes.push_back(fmt::format("The file has {} lines; offset is past the end.", n));
  } else if (!(start == 0 && written >= n)) {
    std::string note = fmt::format("Lines {}-{} of {}.", start + 1, start + written, n);
    if (start + written < n) note += fmt::format(" Continue with offset={}.", start + written + 1);
    notes.push_back(std::move(note));
  }
  if (lossy) notes.emplace_back("Invalid UTF-8 sequences were replaced with U+FFFD.");

  std::string out = buffer.take();
  if (!notes.empty()) {
    // out already ends in an LF, so this leaves a blank line before the footer.
    if (!out.empty()) out += '\n';
    out += fmt::format("[{}]", fmt::join(notes, " "));
  }
  return out;
}

Expected<ToolOutput, ToolError> read_text(const platform::ParentFolder& at, const std::filesystem::path& path,
                                          std::uint64_t file_limit, std::optional<std::int64_t> offset,
                                          std::optional<std::uint64_t> limit, std::size_t max_output_bytes) {
  // Folders, oversized files, special files and binary files come back as messages from
  // read_text_file_at.
  auto decoded = read_text_file_at(at.folder.get(), at.name, path, file_limit);
  if (!decoded) return unexpected(std::move(decoded.error()));
  ToolOutput output;
  output.text = render_window(decoded->text, decoded->lossy, path, offset, limit, max_output_bytes);
  return output;
}

}  // namespace

asio::awaitable<ToolCallResult> fs_read_call(const ToolContext& context, json arguments) {
  auto args = parse_args<ReadArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  auto resolving = resolve_on_pool(context, args->path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  auto gate = authorize(context, std::string(kName), "Read", *resolved, Risk::Read);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // Reading, decoding and numbering a file of up to 16 MiB all happen on the blocking pool.
  const ImageType* image = image_type(resolved->path);
  // Everything is captured by value; image points into the static kImageTypes table, so it stays
  // valid inside the job.
  auto job = [path = resolved->path, image, file_limit = context.max_file_bytes, offset = args->offset,
              limit = args->limit, max_output = context.max_output_bytes]() -> ToolCallResult {
    // The file is reached through its folder, opened without following links: a folder of the
    // resolved path swapped for a link since is refused, never followed.
    auto at = platform::open_parent_no_follow(path);
    if (!at) return unexpected(io_error("read", path, std::move(at.error())));
    // The image branch is chosen by extension alone; the bytes are not checked.
    if (image != nullptr) return read_image(*at, path, *image);
    return read_text(*at, path, file_limit, offset, limit, max_output);
  };
  auto reading = run_blocking(std::move(job));
  auto read = co_await std::move(reading);
  co_return read;
}

void fs_read_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Read file",
      .description =
          "Read a text file with line numbers, or view an image file (PNG, JPEG, GIF, WebP). Use offset and limit to "
          "page through long files; a negative offset reads from the end, like tail.",
      .input_schema = std::make_shared<const json>(input_schema_for<ReadArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &fs_read_call,
  });
}

}  // namespace quorvel::tools::fs
