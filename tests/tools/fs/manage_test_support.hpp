#pragma once
// Calling one file tool the way the link does, for the copy, move, mkdir and delete tests.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/runtime.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs::testing_support {

/// A finished call: success, and the reply or the error's display text.
struct Reply {
  bool ok = false;
  std::string text;
};

inline Reply call_tool(common::Runtime& runtime, asio::awaitable<ToolCallResult> (*handler)(const ToolContext&, json),
                       const ToolContext& context, json arguments) {
  auto result = runtime.block_on(handler(context, std::move(arguments)));
  if (!result) return Reply{false, result.error().text()};
  return Reply{true, result->text};
}

inline std::string contents_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Whether anything, a dangling link included, has this name.
inline bool name_taken(const std::filesystem::path& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

}  // namespace quorvel::tools::fs::testing_support
