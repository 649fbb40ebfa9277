#pragma once
// workspace_overview: one call to get oriented in a project folder: a one-line git summary, the
// build systems and languages its marker files show with their commands, the package scripts of
// a JavaScript project, the folder's top-level entries and the first lines of its README.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.hpp"

namespace quorvel::tools::workspace {

inline constexpr std::chrono::seconds kGitSummaryLimit{10};
inline constexpr std::size_t kTopLevelShown = 60;
inline constexpr std::size_t kReadmeLines = 40;

struct Overview {
  std::string text;
  nlohmann::json structured;
};

/// The first of `markers` that exists below `root` (following links; a file or a folder).
std::optional<std::string> find_marker(const std::filesystem::path& root, std::span<const std::string_view> markers);

/// The report and its structured value for `root`, shown as `shown_root`. Blocking; never fails:
/// whatever cannot be read is left out. Files are read up to `max_file_bytes`; a README or
/// package.json that is a symbolic link is read only where `policy` lets a file be read without
/// asking (inside its roots, or anywhere under full access).
Overview scan_workspace(const std::filesystem::path& root, const std::string& shown_root,
                        const std::optional<std::string>& git_summary, std::uint64_t max_file_bytes,
                        const PolicySnapshot& policy);

/// The git summary line from `git status --short --branch` output: "{branch}, clean" or
/// "{branch}, {n} changed or untracked files"; none without a first line.
std::optional<std::string> summarise_short_status(std::string_view output);

/// Runs git status in `dir` (10 seconds at most) and summarises it; none on any failure, and,
/// unless `trusted` (the full-access profile asks nothing), none when git finds the repository's
/// work tree or git folders outside both the `roots` and `dir`, or when the repository is not
/// plain (tools/git/repository_look.hpp): git then runs nowhere there after the look.
asio::awaitable<std::optional<std::string>> read_git_summary(std::filesystem::path dir,
                                                             std::vector<std::filesystem::path> roots, bool trusted);

asio::awaitable<ToolCallResult> workspace_overview_call(const ToolContext& ctx, json arguments);

/// Adds the workspace_overview definition to the registry.
void workspace_overview_definition(ToolRegistry& registry);

/// Test hook: the git summary's time limit (0 restores 10 seconds).
void set_git_summary_limit_for_testing(std::chrono::milliseconds limit);

}  // namespace quorvel::tools::workspace
