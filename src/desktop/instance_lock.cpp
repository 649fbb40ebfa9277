/*
 * Holds the single-instance lock as an open descriptor. acquire_instance_lock creates the folder,
 * opens the lock file and takes a non-blocking exclusive flock. The returned InstanceLock closes
 * the descriptor on release, on destruction and when another lock is moved over it.
 */
#include "desktop/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "agent/settings.hpp"
#include "desktop/own_files.hpp"

namespace quorvel::desktop {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Self-assignment is skipped so the held descriptor is not closed.
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void InstanceLock::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::filesystem::path instance_lock_path(const std::filesystem::path& data_folder) {
  return data_folder / "instance.lock";
}

std::optional<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_folder) {
  if (!create_private_folders(data_folder)) return std::nullopt;
  const auto path = instance_lock_path(data_folder);
  // O_NOFOLLOW refuses a symbolic link at the lock path.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  InstanceLock lock(fd);
  int locked;
  do {
    // Non-blocking: a lock held elsewhere fails at once, and only EINTR retries.
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  // On failure, lock closes fd as it goes out of scope.
  if (locked != 0) return std::nullopt;
  return lock;
}

std::optional<InstanceLock> acquire_instance_lock() {
  auto dirs = agent::app_dirs();
  if (!dirs) return std::nullopt;
  return acquire_instance_lock(dirs->data);
}

}  // namespace quorvel::desktop
