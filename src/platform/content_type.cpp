/*
 * Finds two content types for one path through GIO. opener_type asks GIO's file query for the type
 * a default-application launch would see, following links. sniffed_type reads the first bytes
 * itself and has GIO guess from them with no file name. The other functions pass a type string to
 * GIO's database predicates.
 */
#include "platform/content_type.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::platform {

namespace {

/// GIO's own sniffing reads no more than this.
constexpr std::size_t kSniffBytes = 4096;

std::string opener_type(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  // G_FILE_QUERY_INFO_NONE follows symbolic links; a failed query, a missing file among them,
  // gives an empty type.
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr,
                                      nullptr);
  g_object_unref(file);
  if (info == nullptr) return {};
  const char* type = g_file_info_get_content_type(info);
  std::string result = type != nullptr ? type : "";
  g_object_unref(info);
  return result;
}

std::string sniffed_type(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from stalling the open; files that are neither regular nor folders
  // give an empty type without being read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string result;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    result = "inode/directory";
  } else if (S_ISREG(info.st_mode)) {
    unsigned char data[kSniffBytes];
    std::size_t size = 0;
    bool failed = false;
    // Reads until the buffer is full or the file ends, retrying on EINTR; a read error leaves the
    // type empty, while a short file is guessed from the bytes it has.
    while (size < sizeof data) {
      const ssize_t got = ::read(fd, data + size, sizeof data - size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got <= 0) break;
      size += static_cast<std::size_t>(got);
    }
    if (!failed) {
      char* type = g_content_type_guess(nullptr, data, size, nullptr);
      if (type != nullptr) result = type;
      g_free(type);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

ContentTypes query_content_types(const std::filesystem::path& path) {
  return ContentTypes{opener_type(path), sniffed_type(path)};
}

bool content_type_is_a(const std::string& type, const char* super) {
  return g_content_type_is_a(type.c_str(), super) != FALSE;
}

bool content_type_can_be_executable(const std::string& type) {
  return g_content_type_can_be_executable(type.c_str()) != FALSE;
}

bool content_type_is_unknown(const std::string& type) { return g_content_type_is_unknown(type.c_str()) != FALSE; }

}  // namespace quorvel::platform
