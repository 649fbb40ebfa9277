/*
 * Gathers the file tools' registrations into one call.
 */
#include "tools/fs/register.hpp"

#include "tools/fs/copy.hpp"
#include "tools/fs/delete.hpp"
#include "tools/fs/edit.hpp"
#include "tools/fs/info.hpp"
#include "tools/fs/list.hpp"
#include "tools/fs/mkdir.hpp"
#include "tools/fs/move.hpp"
#include "tools/fs/read.hpp"
#include "tools/fs/undo.hpp"
#include "tools/fs/write.hpp"

namespace quorvel::tools::fs {

// Calls the definition function of each of the ten file tools in turn, handing each one the same
// registry.
void register_file_tools(ToolRegistry& registry) {
  fs_read_definition(registry);
  fs_list_definition(registry);
  fs_info_definition(registry);
  fs_write_definition(registry);
  fs_edit_definition(registry);
  fs_mkdir_definition(registry);
  fs_move_definition(registry);
  fs_copy_definition(registry);
  fs_delete_definition(registry);
  fs_undo_definition(registry);
}

}  // namespace quorvel::tools::fs
