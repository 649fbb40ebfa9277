#include "platform/trash.hpp"

#include <gio/gio.h>

namespace quorvel::platform {

Expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  // g_file_trash only ever renames into a Trash folder; it has no delete fallback.
  const gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  std::string message = error != nullptr ? error->message : "the item could not be moved to the Trash";
  if (error != nullptr) g_error_free(error);
  return unexpected(std::move(message));
}

}  // namespace quorvel::platform
