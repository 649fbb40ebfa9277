#include "tools/system/register.hpp"

#include "tools/system/info.hpp"
#include "tools/system/kill.hpp"
#include "tools/system/processes.hpp"

namespace quorvel::tools::system {

void register_system_tools(ToolRegistry& registry) {
  system_info_definition(registry);
  system_processes_definition(registry);
  system_kill_definition(registry);
  // The desktop-facing tools follow here, in this order: screen_capture, clipboard_read,
  // clipboard_write, open_path.
}

}  // namespace quorvel::tools::system
