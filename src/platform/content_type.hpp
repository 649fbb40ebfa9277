#pragma once
// What kind of file a default application would be chosen for: the content types of GIO's
// shared-mime-info database.
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::platform {

/// The content types of one existing path.
struct ContentTypes {
  /// What the default-application launch sees: GIO's standard::content-type, from the name and,
  /// where the name leaves doubt, the first bytes (the query g_app_info_launch_default_for_uri
  /// makes). Empty when GIO cannot give one.
  std::string opener;
  /// What the first bytes show with no name to go by. GIO itself never takes a file for a
  /// launcher by its contents once it has a name, but other openers and file managers do; empty
  /// when the contents cannot be read. Folders are "inode/directory".
  std::string sniffed;
};

/// Both content types of `path`, following links as the opener does. Reads at most the first
/// 4096 bytes of a regular file, opened without blocking. Blocking.
ContentTypes query_content_types(const std::filesystem::path& path);

/// Whether `type` is `super` or a kind of it in the database ("application/x-shellscript" is a
/// kind of "application/x-executable" and of "text/plain").
bool content_type_is_a(const std::string& type, const char* super);

/// GIO's g_content_type_can_be_executable: true for programs and scripts, and for every text.
bool content_type_can_be_executable(const std::string& type);

/// Whether GIO could not tell the type ("application/octet-stream").
bool content_type_is_unknown(const std::string& type);

}  // namespace quorvel::platform
