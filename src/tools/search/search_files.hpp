#pragma once
// search_files: files and folders below a folder found by a glob or by a piece of their name,
// without reading any file.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tools/tool.hpp"

namespace quorvel::tools::search {

inline constexpr std::uint64_t kDefaultMaxResults = 200;

/// The result limit of a call: absent is 200, 0 is 1, and no more than the context's listing
/// limit.
std::size_t effective_limit(std::optional<std::uint64_t> max_results, std::size_t listing_limit);

/// The tool's handler.
asio::awaitable<ToolCallResult> search_files_call(const ToolContext& ctx, json arguments);

/// The tool's input schema.
json search_files_schema();

/// Adds the search_files definition to the registry.
void search_files_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::search
