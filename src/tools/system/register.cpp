/*
 * Registers the system tools into one registry. Because the registry keeps its entries ordered by
 * name, the order of these calls does not set the catalogue order. A later insert under a name
 * that already exists would replace the earlier entry.
 */
#include "tools/system/register.hpp"

#include "tools/system/clipboard_read.hpp"
#include "tools/system/clipboard_write.hpp"
#include "tools/system/info.hpp"
#include "tools/system/kill.hpp"
#include "tools/system/open_path.hpp"
#include "tools/system/processes.hpp"
#include "tools/system/screen_capture.hpp"

namespace quorvel::tools::system {

void register_system_tools(ToolRegistry& registry) {
  system_info_definition(registry);
  system_processes_definition(registry);
  system_kill_definition(registry);
  // The desktop-facing tools follow here, in this order: screen_capture, clipboard_read,
  // clipboard_write, open_path.
  screen_capture_definition(registry);
  clipboard_read_definition(registry);
  clipboard_write_definition(registry);
  open_path_definition(registry);
}

}  // namespace quorvel::tools::system
