/*
 * Handles search_content calls in a fixed order: the arguments are parsed and the pattern is
 * checked for emptiness, the path is resolved on the pool, a Read authorization is awaited, and
 * only then does the blocking search_tree job start. The RecordSpec below gives parse_args and
 * input_schema_for the field table of ContentArgs, so a member added to the struct needs an entry
 * there too. The job captures copies of the query, root, limit and output budget along with the
 * cancel flag, and its result is returned unchanged.
 */
#include "tools/search/search_content.hpp"

#include <string>
#include <utility>

#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/steps.hpp"
#include "tools/run_blocking.hpp"
#include "tools/search/cancel_flag.hpp"
#include "tools/search/result_limit.hpp"
#include "tools/search/search_tree.hpp"

namespace quorvel::tools {
namespace search {
namespace {

struct ContentArgs {
  std::string pattern;
  std::optional<std::string> path;
  bool literal = false;
  std::optional<bool> case_sensitive;
  std::vector<std::string> include;
  // Not clamped here; search_tree caps it at kMaxContextLines, so a request of 9 shows 5 lines on
  // each side.
  std::uint64_t context = 0;
  // Turned into the limit by effective_limit: absent gives 200, 0 gives 1, and the context's
  // max_entries caps it.
  std::optional<std::uint64_t> max_results;
  // Handed to SearchState in search_tree as the number of matches to skip.
  std::uint64_t offset = 0;
  bool include_hidden = false;
};

}  // namespace
}  // namespace search

template <>
struct RecordSpec<search::ContentArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using search::ContentArgs;
    return std::make_tuple(
        field("pattern", &ContentArgs::pattern,
              "Regular expression (RE2 syntax) or, with `literal`, plain text to find."),
        field("path", &ContentArgs::path, "File or directory to search. Defaults to the first workspace root.")
            .with_default(),
        field("literal", &ContentArgs::literal, "Treat `pattern` as plain text instead of a regular expression.")
            .with_default(),
        field("case_sensitive", &ContentArgs::case_sensitive,
              "Case sensitivity. When omitted, the search is case-insensitive unless the pattern\ncontains an "
              "uppercase letter.")
            .with_default(),
        field("include", &ContentArgs::include,
              "Only search files matching these globs, such as `*.rs` or `src/**/*.ts`.\nPrefix a glob with `!` to "
              "exclude matches.")
            .with_default(),
        field("context", &ContentArgs::context,
              "Lines of context to show around each match, from 0 to 5. Defaults to 0.")
            .usize()
            .with_default(),
        field("max_results", &ContentArgs::max_results, "Maximum number of matches to return. Defaults to 200.")
            .usize()
            .with_default(),
        field("offset", &ContentArgs::offset, "Number of matches to skip, to page through large result sets.")
            .usize()
            .with_default(),
        field("include_hidden", &ContentArgs::include_hidden,
              "Search hidden files and directories too. Defaults to false.")
            .with_default());
  }
};

namespace search {
namespace {

// Both the registered tool name and the name under which authorization is sought.
constexpr std::string_view kName = "search_content";

}  // namespace

asio::awaitable<ToolCallResult> search_content_call(const ToolContext& context, json arguments) {
  auto args = parse_args<ContentArgs>(arguments);
  // A malformed call fails here, before any path is resolved or authorization is sought.
  if (!args) co_return unexpected(std::move(args.error()));
  // Not trimmed: a pattern of spaces looks for spaces.
  if (args->pattern.empty()) co_return unexpected(ToolError::invalid_arguments("`pattern` is empty"));

  auto resolving = fs::resolve_on_pool(context, args->path);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  // The search is gated as a read of the resolved path; a refusal ends the call with its error.
  auto gate = authorize(context, std::string(kName), "Search", *resolved, Risk::Read);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // The pattern and the globs are compiled in the job, so a bad one is reported from there.
  ContentQuery query{std::move(args->pattern), args->literal, args->case_sensitive,
                     std::move(args->include), args->context, args->offset,
                     args->include_hidden};
  const CancelOnExit cancel;
  auto job = [query = std::move(query), root = resolved->path.string(),
              limit = effective_limit(args->max_results, context.max_entries), max_output = context.max_output_bytes,
              flag = cancel.flag()]() -> ToolCallResult {
    auto text = search_tree(query, root, limit, max_output, flag.get());
    // An invalid pattern or include glob surfaces here as the invalid-arguments error that
    // search_tree built.
    if (!text) return unexpected(std::move(text.error()));
    // The reply is text only, without structured content.
    return ToolOutput{std::move(*text), {}, std::nullopt};
  };
  auto searching = run_blocking(std::move(job));
  auto searched = co_await std::move(searching);
  // The job's result, success or error, is returned as it is.
  co_return std::move(searched);
}

void search_content_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Search file contents",
      .description = "Search file contents with the RE2 engine. Respects .gitignore and skips binary files. Returns "
                     "matching lines with line numbers, grouped by file. Use include to filter by glob and offset to "
                     "page.",
      .input_schema = std::make_shared<const json>(input_schema_for<ContentArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &search_content_call,
  });
}

}  // namespace search
}  // namespace quorvel::tools
