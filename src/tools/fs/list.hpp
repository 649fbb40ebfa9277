#pragma once
// fs_list: a folder as an indented tree with file sizes, a few levels deep, honouring ignore
// files and leaving hidden entries out unless asked.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

#include "tools/tool.hpp"

namespace quorvel::tools::fs {

inline constexpr std::size_t kListDefaultDepth = 2;
inline constexpr std::size_t kListMaxDepth = 8;
/// Bytes of the output budget kept back for the footer.
inline constexpr std::size_t kListFooterReserve = 256;

/// The reply text for a folder: its path and "/", one line per entry in walk order, and a
/// bracketed footer when the listing was cut short or entries could not be read. Blocking;
/// never fails.
std::string list_tree(const std::filesystem::path& root, std::size_t max_output_bytes, std::size_t entry_cap,
                      bool include_hidden, bool include_ignored, std::size_t depth);

/// The handler of fs_list.
asio::awaitable<ToolCallResult> fs_list_call(const ToolContext& ctx, json arguments);

/// Adds the fs_list definition to the registry.
void fs_list_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs
