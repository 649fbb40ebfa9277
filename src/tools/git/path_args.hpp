#pragma once
// The argument record of the git tools that take only a folder.
#include <optional>
#include <string>

#include "tools/args.hpp"

namespace quorvel::tools::git {

struct PathArgs {
  std::optional<std::string> path;
};

/// The `path` argument's description, shared by all six git tools.
inline constexpr std::string_view kRepositoryPathDescription =
    "Directory inside the repository. Defaults to the first workspace root.";

}  // namespace quorvel::tools::git

namespace quorvel::tools {

template <>
struct RecordSpec<git::PathArgs> {
  static constexpr std::string_view name = "PathArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(field("path", &git::PathArgs::path, git::kRepositoryPathDescription).with_default());
  }
};

}  // namespace quorvel::tools
