/*
 * Handles search_files calls: the pattern is trimmed and compiled into a name matcher first, then
 * the path is resolved and a Read authorization is awaited, and finally find_files walks the tree
 * on a blocking job. Unlike search_content, a bad pattern is rejected before resolution, so no
 * authorization is sought for a call that cannot run. The job owns the matcher and copies of the
 * root, limit, output budget and hidden flag.
 */
#include "tools/search/search_files.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/utf.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/steps.hpp"
#include "tools/run_blocking.hpp"
#include "tools/search/cancel_flag.hpp"
#include "tools/search/find_files.hpp"
#include "tools/search/result_limit.hpp"

namespace quorvel::tools {
namespace search {
namespace {

struct FilesArgs {
  std::string pattern;
  std::optional<std::string> path;
  // effective_limit turns this into the limit: absent gives 200, 0 gives 1, and the context's
  // max_entries caps it.
  std::optional<std::uint64_t> max_results;
  bool include_hidden = false;
};

}  // namespace
}  // namespace search

template <>
struct RecordSpec<search::FilesArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using search::FilesArgs;
    return std::make_tuple(
        field("pattern", &FilesArgs::pattern,
              "A glob such as `**/*.rs` or `src/*config*`, or plain text matched anywhere in the\nfile name. Matching "
              "is case-insensitive."),
        field("path", &FilesArgs::path, "Directory to search. Defaults to the first workspace root.").with_default(),
        field("max_results", &FilesArgs::max_results, "Maximum number of results. Defaults to 200.")
            .usize()
            .with_default(),
        field("include_hidden", &FilesArgs::include_hidden,
              "Search hidden files and directories too. Defaults to false.")
            .with_default());
  }
};

namespace search {
namespace {

constexpr std::string_view kName = "search_files";

}  // namespace

asio::awaitable<ToolCallResult> search_files_call(const ToolContext& context, json arguments) {
  auto args = parse_args<FilesArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  // The pattern is checked before the path is looked at or anyone is asked.
  const std::string_view pattern = common::trim_white_space(args->pattern);
  // Because of the trim, a pattern of only spaces is refused here, whereas search_content searches
  // for the spaces.
  if (pattern.empty()) co_return unexpected(ToolError::invalid_arguments("`pattern` is empty"));
  auto matcher = build_name_matcher(pattern);
  // The matcher's error text becomes the message of the invalid-arguments error.
  if (!matcher) co_return unexpected(ToolError::invalid_arguments(std::move(matcher.error())));

  auto resolving = fs::resolve_on_pool(context, args->path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  // The same gate as search_content: a read of the resolved directory, whose refusal ends the
  // call.
  auto gate = authorize(context, std::string(kName), "Search", *resolved, Risk::Read);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  const CancelOnExit cancel;
  // The matcher is moved into the job, so after this point it is used only on the blocking side.
  auto job = [matcher = std::move(*matcher), root = resolved->path.string(),
              limit = effective_limit(args->max_results, context.max_entries), max_output = context.max_output_bytes,
              hidden = args->include_hidden, flag = cancel.flag()]() -> ToolCallResult {
    // find_files returns plain text, so this job itself never yields an error.
    return ToolOutput{find_files(matcher, root, limit, max_output, hidden, flag.get()), {}, std::nullopt};
  };
  auto finding = run_blocking(std::move(job));
  auto found = co_await std::move(finding);
  co_return std::move(found);
}

void search_files_definition(ToolRegistry& registry) {
  // Registered as read-only and idempotent, like search_content.
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Find files",
      .description = "Find files and directories by glob or by part of their name. Respects .gitignore. Returns paths "
                     "relative to the searched directory; directories end with /.",
      .input_schema = std::make_shared<const json>(input_schema_for<FilesArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &search_files_call,
  });
}

}  // namespace search
}  // namespace quorvel::tools
