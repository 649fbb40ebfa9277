#pragma once
// git_log: commits one line each (short hash, date, author, subject, refs), newest first.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace quorvel::tools::git {

inline constexpr std::uint32_t kLogDefaultCount = 20;
inline constexpr std::uint32_t kLogMaxCount = 200;

struct LogArgs {
  std::optional<std::string> path;
  std::optional<std::uint32_t> max_count;
  std::optional<std::string> revision;
  std::vector<std::string> paths;
};

/// git's arguments for the call, or the revision's refusal.
Expected<std::vector<std::string>, ToolError> log_command(const LogArgs& args);

asio::awaitable<ToolCallResult> git_log_call(const ToolContext& ctx, json arguments);

void git_log_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::git
