#include "tools/process/register.hpp"

#include "tools/process/run.hpp"

namespace quorvel::tools::process {

void register_process_tools(ToolRegistry& registry) { shell_run_definition(registry); }

}  // namespace quorvel::tools::process
