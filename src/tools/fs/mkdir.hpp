#pragma once
// fs_mkdir: creates a folder and its missing parents; an existing folder is not an error.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "tools/args.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

struct MkdirArgs {
  std::string path;
};

asio::awaitable<ToolCallResult> fs_mkdir(const ToolContext& context, json arguments);

/// Adds the fs_mkdir definition to the registry.
void fs_mkdir_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs

namespace quorvel::tools {

template <>
struct RecordSpec<fs::MkdirArgs> {
  static constexpr std::string_view name = "MkdirArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(field("path", &fs::MkdirArgs::path, "Directory to create, including any missing parents."));
  }
};

}  // namespace quorvel::tools
