#pragma once
// fs_delete: moves a file or folder to the Trash (the "Recycle Bin" of the tool's texts); it never
// deletes permanently and never removes a workspace root.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "tools/args.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

struct DeleteArgs {
  std::string path;
};

asio::awaitable<ToolCallResult> fs_delete(const ToolContext& context, json arguments);

/// Adds the fs_delete definition to the registry.
void fs_delete_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::fs

namespace quorvel::tools {

template <>
struct RecordSpec<fs::DeleteArgs> {
  static constexpr std::string_view name = "DeleteArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(field("path", &fs::DeleteArgs::path, "File or directory to move to the Recycle Bin."));
  }
};

}  // namespace quorvel::tools
