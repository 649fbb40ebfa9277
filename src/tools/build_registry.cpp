#include "tools/fs/register.hpp"
#include "tools/git/register.hpp"
#include "tools/status.hpp"
#include "tools/tool.hpp"
#include "tools/workspace_overview.hpp"

namespace quorvel::tools {

std::shared_ptr<const ToolRegistry> build_registry() {
  auto registry = std::make_shared<ToolRegistry>();
  // Each tool family adds its definitions here, in catalogue order.
  fs::register_file_tools(*registry);
  git::register_git_tools(*registry);
  workspace::workspace_overview_definition(*registry);
  quorvel_status_definition(*registry);
  return registry;
}

}  // namespace quorvel::tools
