#include "tools/process/register.hpp"

#include <memory>

#include "tools/process/list.hpp"
#include "tools/process/read.hpp"
#include "tools/process/run.hpp"
#include "tools/process/send.hpp"
#include "tools/process/session.hpp"
#include "tools/process/start.hpp"
#include "tools/process/stop.hpp"

namespace quorvel::tools::process {

void register_process_tools(ToolRegistry& registry) {
  shell_run_definition(registry);
  // One table for the life of the registry: terminal sessions outlive link restarts.
  auto table = std::make_shared<SessionTable>();
  process_start_definition(registry, table);
  process_send_definition(registry, table);
  process_read_definition(registry, table);
  process_list_definition(registry, table);
  process_stop_definition(registry, table);
}

}  // namespace quorvel::tools::process
