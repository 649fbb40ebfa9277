#include "tools/fs/edit.hpp"

#include <string.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/run_blocking.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/atomic_write.hpp"
#include "tools/fs/checkpoint.hpp"
#include "tools/fs/io_error.hpp"
#include "tools/fs/line_diff.hpp"
#include "tools/fs/steps.hpp"
#include "tools/fs/text_file.hpp"
#include "tools/text_codec.hpp"

namespace quorvel::tools::fs {

namespace {

constexpr std::string_view kName = "fs_edit";

constexpr std::size_t kStatusReserve = 256;

struct Replacement {
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
};

struct EditArgs {
  std::string path;
  std::vector<Replacement> edits;
  bool dry_run = false;
};

}  // namespace
}  // namespace quorvel::tools::fs

namespace quorvel::tools {
template <>
struct RecordSpec<fs::Replacement> {
  static constexpr std::string_view name = "Replacement";
  static constexpr std::string_view description = "";
  static auto fields() {
    using R = fs::Replacement;
    return std::make_tuple(
        field("old_text", &R::old_text,
              "Exact text to find, including indentation. Include enough surrounding lines to\nmake it unique."),
        field("new_text", &R::new_text, "Text to put in its place. Empty deletes `old_text`."),
        field("replace_all", &R::replace_all,
              "Replace every occurrence instead of requiring exactly one. Defaults to false.")
            .with_default());
  }
};

template <>
struct RecordSpec<fs::EditArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = fs::EditArgs;
    return std::make_tuple(
        field("path", &A::path, "File to edit."),
        field("edits", &A::edits, "Replacements, applied in order. If any fails, the file is left unchanged."),
        field("dry_run", &A::dry_run, "Show the diff without writing the file. Defaults to false.").with_default());
  }
};
}  // namespace quorvel::tools

namespace quorvel::tools::fs {

namespace {

/// The edit's text in the file's line-ending style: CR LF pairs become LF, then, in a CRLF file,
/// every LF becomes CR LF. A lone CR stays.
std::string adjust_line_endings(std::string_view text, bool crlf) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  if (!crlf) return lf;
  std::string out;
  out.reserve(lf.size() + static_cast<std::size_t>(std::count(lf.begin(), lf.end(), '\n')));
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

/// The first occurrence of `needle` at or after `from`. glibc's memmem (two-way search) stays fast
/// when the needle's first byte is common, as indentation makes it in source files.
std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string::npos;
  const void* found = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return found == nullptr ? std::string::npos
                          : static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
}

/// Applies the edits in order; each sees the text the previous ones left. The original is only
/// read: a file of 16 MiB is copied once, by the first replacement.
Expected<std::string, ToolError> apply_edits(const std::string& original, const std::vector<Replacement>& edits,
                                             bool crlf) {
  std::string working;
  const std::string* current = &original;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string& text = *current;
    const Replacement& edit = edits[i];
    const std::size_t number = i + 1;
    if (edit.old_text.empty()) {
      return unexpected(ToolError::invalid_arguments(fmt::format("edit {}: `old_text` is empty", number)));
    }
    const std::string old_text = adjust_line_endings(edit.old_text, crlf);
    const std::string new_text = adjust_line_endings(edit.new_text, crlf);

    // Matches counted from the left, each search resuming after the previous match.
    std::vector<std::size_t> matches;
    for (std::size_t at = find_bytes(text, old_text, 0); at != std::string::npos;
         at = find_bytes(text, old_text, at + old_text.size())) {
      matches.push_back(at);
    }
    if (matches.empty()) {
      return unexpected(ToolError::message(fmt::format(
          "edit {}: `old_text` was not found. Read the file again with fs_read and copy the text exactly, including "
          "indentation. No edits were applied.",
          number)));
    }
    if (matches.size() > 1 && !edit.replace_all) {
      return unexpected(ToolError::message(
          fmt::format("edit {}: `old_text` matches {} places. Include more surrounding lines to make it unique, or "
                      "set replace_all. No edits were applied.",
                      number, matches.size())));
    }
    std::string replaced;
    replaced.reserve(text.size() - matches.size() * old_text.size() + matches.size() * new_text.size());
    std::size_t kept = 0;
    for (std::size_t at : matches) {
      replaced.append(text, kept, at - kept);
      replaced += new_text;
      kept = at + old_text.size();
    }
    replaced.append(text, kept);
    working = std::move(replaced);
    current = &working;
  }
  return current == &original ? original : working;
}

/// The diff cut to the budget by whole lines (a CR before an LF dropped), then the status line.
std::string reply_text(std::string_view diff, std::size_t max_output_bytes, bool dry_run) {
  const std::size_t budget =
      std::max<std::size_t>(max_output_bytes > kStatusReserve ? max_output_bytes - kStatusReserve : 0, 1);
  std::string out;
  bool cut = false;
  for (std::size_t at = 0; at < diff.size();) {
    const std::size_t lf = diff.find('\n', at);
    std::string_view line = diff.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    at = lf == std::string_view::npos ? diff.size() : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (out.size() + line.size() + 1 > budget) {
      cut = true;
      break;
    }
    out.append(line);
    out += '\n';
  }
  if (!out.empty()) out += '\n';
  const std::string_view status = dry_run ? "Dry run: the file was not changed." : "Applied.";
  out += cut ? fmt::format("[{} The diff was truncated.]", status) : fmt::format("[{}]", status);
  return out;
}

/// What the edit comes to, worked out on the blocking pool.
struct EditPlan {
  std::string reply;
  /// The new contents in the file's encoding, when the file is to be written.
  std::optional<std::string> bytes;
};

Expected<EditPlan, ToolError> plan_edit(const ReachedPlace& place, std::uint64_t file_limit,
                                        const std::vector<Replacement>& edits, bool dry_run,
                                        std::size_t max_output_bytes) {
  const std::filesystem::path& path = place.path;
  if (!place.exists) {
    const int missing = place.folder.get() < 0 ? place.absent_folder : ENOENT;
    return unexpected(io_error("read", path, common::IoError::from_errno(missing)));
  }
  auto decoded = read_text_file_at(place.folder.get(), place.name, path, file_limit);
  if (!decoded) return unexpected(std::move(decoded.error()));
  // Decoding replaced invalid bytes with U+FFFD; writing the text back would put those in place
  // of the original bytes everywhere in the file, far from the edited spans.
  if (decoded->lossy) {
    return unexpected(ToolError::message(fmt::format(
        "{} contains bytes that are not valid UTF-8; fs_edit would replace every one of them with U+FFFD, so "
        "nothing was changed. Use fs_write to replace the whole file instead.",
        display_path(path))));
  }
  auto edited = apply_edits(decoded->text, edits, decoded->crlf);
  if (!edited) return unexpected(std::move(edited.error()));
  if (*edited == decoded->text)
    return EditPlan{"No changes: the replacements produce identical content.", std::nullopt};

  EditPlan plan;
  plan.reply = reply_text(unified_diff(decoded->text, *edited, display_path(path)), max_output_bytes, dry_run);
  if (!dry_run) {
    // Plain UTF-8 is stored as it stands: no need for another 16 MiB copy.
    plan.bytes = decoded->encoding == TextEncoding::Utf8 ? std::move(*edited) : encode_text(*edited, decoded->encoding);
  }
  return plan;
}

}  // namespace

asio::awaitable<ToolCallResult> fs_edit_call(const ToolContext& context, json arguments) {
  auto args = parse_args<EditArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  if (args->edits.empty()) co_return unexpected(ToolError::invalid_arguments("`edits` must contain at least one edit"));
  auto noting = note_on_pool(context, args->path);
  auto noted = co_await std::move(noting);
  if (!noted) co_return unexpected(std::move(noted.error()));
  ApprovedPlace place = std::move(*noted);
  place.asked = asks_user(context, place, Risk::Write);
  auto gate = authorize(context, std::string(kName), "Edit", place.resolved, Risk::Write);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // Reading, applying the edits, diffing and encoding a file of up to 16 MiB run on the pool,
  // once the place is known to be the one the user approved.
  auto job = [roots = roots_of(context), place, file_limit = context.max_file_bytes, edits = std::move(args->edits),
              dry_run = args->dry_run, max_output = context.max_output_bytes]() -> Expected<EditPlan, ToolError> {
    auto reached = reach_place(roots, place, MissingFolders::Leave);
    if (!reached) return unexpected(std::move(reached.error()));
    return plan_edit(*reached, file_limit, edits, dry_run, max_output);
  };
  auto planning = run_blocking(std::move(job));
  auto plan = co_await std::move(planning);
  if (!plan) co_return unexpected(std::move(plan.error()));

  if (plan->bytes) {
    auto recording = record_checkpoint(context, place, kName);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return unexpected(std::move(recorded.error()));
    auto writing = atomic_write_approved(roots_of(context), place, std::move(*plan->bytes));
    auto written = co_await std::move(writing);
    if (!written) co_return unexpected(std::move(written.error()));
  }
  co_return ToolOutput{std::move(plan->reply), {}, {}};
}

void fs_edit_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Edit file",
      .description =
          "Change part of a text file by replacing exact text. Each old_text must match exactly once unless "
          "replace_all is set. All edits apply together or not at all. Line endings and encoding are preserved. "
          "Returns a unified diff.",
      .input_schema = std::make_shared<const json>(input_schema_for<EditArgs>()),
      .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
      .handler = &fs_edit_call,
  });
}

}  // namespace quorvel::tools::fs
