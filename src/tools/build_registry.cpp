/*
 * Builds the process's tool catalogue: a fresh registry is filled by each tool family's
 * registration call in a fixed sequence and handed out as a shared pointer to a const registry.
 */
#include "tools/fs/register.hpp"
#include "tools/git/register.hpp"
#include "tools/http_request.hpp"
#include "tools/process/register.hpp"
#include "tools/search/register.hpp"
#include "tools/status.hpp"
#include "tools/system/register.hpp"
#include "tools/tool.hpp"
#include "tools/workspace_overview.hpp"

namespace quorvel::tools {

std::shared_ptr<const ToolRegistry> build_registry() {
  auto registry = std::make_shared<ToolRegistry>();
  // Each tool family adds its definitions here, in catalogue order.
  fs::register_file_tools(*registry);
  search::register_search_tools(*registry);
  process::register_process_tools(*registry);
  git::register_git_tools(*registry);
  http_request_definition(*registry);
  system::register_system_tools(*registry);
  workspace::workspace_overview_definition(*registry);
  quorvel_status_definition(*registry);
  // The registry is only mutable while being filled here. Callers get it as const, so nothing can
  // be added through the returned pointer.
  return registry;
}

}  // namespace quorvel::tools
