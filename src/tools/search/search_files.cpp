#include "tools/search/search_files.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/runtime.hpp"
#include "common/utf.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/steps.hpp"
#include "tools/search/cancel_flag.hpp"
#include "tools/search/find_files.hpp"

namespace quorvel::tools {
namespace search {
namespace {

struct FindArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::uint64_t> max_results;
  bool include_hidden = false;
};

}  // namespace
}  // namespace search

template <>
struct RecordSpec<search::FindArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using search::FindArgs;
    return std::make_tuple(
        field("pattern", &FindArgs::pattern,
              "A glob such as `**/*.rs` or `src/*config*`, or plain text matched anywhere in the\nfile name. Matching "
              "is case-insensitive."),
        field("path", &FindArgs::path, "Directory to search. Defaults to the first workspace root.").with_default(),
        field("max_results", &FindArgs::max_results, "Maximum number of results. Defaults to 200.")
            .usize()
            .with_default(),
        field("include_hidden", &FindArgs::include_hidden,
              "Search hidden files and directories too. Defaults to false.")
            .with_default());
  }
};

namespace search {
namespace {

constexpr std::string_view kName = "search_files";

}  // namespace

std::size_t effective_limit(std::optional<std::uint64_t> max_results, std::size_t listing_limit) {
  const std::uint64_t wanted = std::max<std::uint64_t>(max_results.value_or(kDefaultMaxResults), 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, listing_limit));
}

asio::awaitable<ToolCallResult> search_files_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<FindArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  // The pattern is checked before the path is looked at or anyone is asked.
  const std::string_view pattern = common::trim_white_space(args->pattern);
  if (pattern.empty()) co_return unexpected(ToolError::invalid_arguments("`pattern` is empty"));
  auto matcher = build_name_matcher(pattern);
  if (!matcher) co_return unexpected(ToolError::invalid_arguments(std::move(matcher.error())));

  auto resolving = fs::resolve_on_pool(ctx, args->path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  auto gate = authorize(ctx, std::string(kName), "Search", *resolved, Risk::Read);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  const CancelOnExit cancel;
  auto job = [matcher = std::move(*matcher), root = resolved->path.string(),
              limit = effective_limit(args->max_results, ctx.max_entries), max_output = ctx.max_output_bytes,
              hidden = args->include_hidden, flag = cancel.flag()]() -> ToolCallResult {
    return ToolOutput{find_files(matcher, root, limit, max_output, hidden, flag.get()), {}, std::nullopt};
  };
  auto done = co_await common::run_blocking(std::move(job));
  co_return fs::settle(std::move(done));
}

json search_files_schema() { return input_schema_for<FindArgs>(); }

void search_files_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      std::string(kName),
      "Find files",
      "Find files and directories by glob or by part of their name. Respects .gitignore. Returns paths relative to "
      "the searched directory; directories end with /.",
      std::make_shared<const json>(search_files_schema()),
      ToolAnnotations{.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      &search_files_call,
  });
}

}  // namespace search
}  // namespace quorvel::tools
