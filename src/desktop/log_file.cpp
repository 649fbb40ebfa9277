#include "desktop/log_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "agent/settings.hpp"
#include "desktop/own_files.hpp"

namespace quorvel::desktop {

namespace fs = std::filesystem;

fs::path log_file_path(const fs::path& data_folder) { return data_folder / "logs" / "quorvel.log"; }

int open_log_for_run(const fs::path& data_folder) {
  const fs::path path = log_file_path(data_folder);
  if (!create_private_folders(path.parent_path())) return -1;
  struct stat info {};
  // lstat: an oversized link is removed as a link, never what it points to.
  if (::lstat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kLogTrimSize) {
    ::unlink(path.c_str());  // a failure is ignored: the old log is then appended to
  }
  auto fd = common::log::open_log_file(path);
  return fd ? *fd : -1;
}

bool start_logging() {
  auto dirs = agent::app_dirs();
  if (!dirs) return false;
  const int fd = open_log_for_run(dirs->data);
  if (fd < 0) return false;
  return common::log::init(fd, common::log::Filter::from_env()).has_value();
}

}  // namespace quorvel::desktop
