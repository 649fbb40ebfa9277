#pragma once
// git_branch: list the local branches, create one, or switch to one.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

enum class BranchAction : std::uint8_t { List, Create, Switch };

struct BranchArgs {
  std::optional<std::string> path;
  BranchAction action = BranchAction::List;
  std::optional<std::string> name;
  std::optional<std::string> start_point;
};

/// git's arguments for the listing.
std::vector<std::string> branch_list_command();
/// git's arguments for creating `name` (validated), at `start_point` (validated) when given.
Expected<std::vector<std::string>, ToolError> branch_create_command(const std::string& name,
                                                                    const std::optional<std::string>& start_point);
/// git's arguments for switching to `name`.
std::vector<std::string> branch_switch_command(const std::string& name);

asio::awaitable<ToolCallResult> git_branch_call(const ToolContext& ctx, json arguments);

void git_branch_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
