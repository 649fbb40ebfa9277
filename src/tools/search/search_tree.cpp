/*
 * Runs a content search synchronously: the pattern is compiled with its case rule, the include
 * globs become walk overrides, and each regular file the walker yields is searched line by line
 * into a ContentSink. All sinks share one SearchState, which holds the byte budget, offset and
 * limit, decides when the walk stops and builds the final reply.
 */
#include "tools/search/search_tree.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tools/fs/walk.hpp"
#include "tools/search/content_pattern.hpp"
#include "tools/search/content_sink.hpp"
#include "tools/search/find_files.hpp"
#include "tools/search/line_searcher.hpp"
#include "tools/search/relative_path.hpp"

namespace quorvel::tools::search {
namespace {

// Opens the walked file through its parent folder without blocking on a FIFO or a device and
// without following a link put in its place; only a regular file is kept.
platform::OwnedFd open_regular(const fs::Walker& walker, struct stat& st) {
  auto opened = walker.open_entry(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // A failed open or fstat, or a file that is not regular, returns an empty descriptor, which the
  // loop skips.
  if (!opened || ::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return std::move(*opened);
}

}  // namespace

Expected<std::string, ToolError> search_tree(const ContentQuery& query, const std::string& root, std::uint64_t limit,
                                             std::size_t max_output_bytes, const std::atomic<bool>* cancel) {
  const bool insensitive = is_case_insensitive(query.pattern, query.literal, query.case_sensitive);
  auto matcher = compile_content_pattern(query.pattern, query.literal, insensitive);
  // Compile errors become invalid arguments prefixed with "invalid pattern:".
  if (!matcher) return unexpected(ToolError::invalid_arguments(fmt::format("invalid pattern: {}", matcher.error())));

  fs::WalkOptions options;
  options.skip_hidden = !query.include_hidden;
  if (!query.include.empty()) {
    auto overrides = fs::OverrideSet::build(query.include);
    if (!overrides) {
      return unexpected(ToolError::invalid_arguments(
          fmt::format("invalid glob `{}`: {}", overrides.error().glob, overrides.error().description)));
    }
    options.overrides = std::move(*overrides);
  }

  const std::size_t context = static_cast<std::size_t>(std::min(query.context, kMaxContextLines));
  // The footer reserve is taken off without wrapping: when max_output_bytes is below
  // kFooterReserve, the subtraction gives 0 and the budget becomes 1.
  const std::size_t budget = std::max<std::size_t>(max_output_bytes - std::min(max_output_bytes, kFooterReserve), 1);
  SearchState state(budget, query.offset, limit, query.context != 0);
  LineSearcher searcher(*matcher, context);

  fs::Walker walker(root, std::move(options));
  while (auto item = walker.next()) {
    // Cancellation is checked between files; search_file also gets the flag so it can stop inside
    // a file.
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) break;
    if (!item->has_value()) continue;
    const fs::WalkEntry& entry = **item;
    if (entry.kind != fs::EntryKind::File) continue;
    struct stat st {};
    const platform::OwnedFd file = open_regular(walker, st);
    if (file.get() < 0) continue;
    ContentSink sink(state, relative_slash_path(root, entry.path));
    searcher.search_file(file.get(), static_cast<std::uint64_t>(st.st_size), sink, cancel);
    // Once the state is finished, no further file is opened.
    if (state.finished()) break;
  }
  return state.reply();
}

}  // namespace quorvel::tools::search
