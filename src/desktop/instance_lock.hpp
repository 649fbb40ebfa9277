#pragma once
// The single-instance lock: an exclusive flock on instance.lock in the data folder, held by an
// open descriptor for as long as the copy runs. flock (never fcntl record locks): two descriptors
// of one process conflict, and closing some other descriptor of the file does not drop it. The
// descriptor is close-on-exec, so a child process never keeps the lock alive.
#include <filesystem>
#include <optional>

namespace quorvel::desktop {

class InstanceLock {
 public:
  explicit InstanceLock(int fd) noexcept : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }

  /// Closes the descriptor, which ends the lock. Idempotent.
  void release() noexcept;
  bool held() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

/// The lock file's path in a data folder.
std::filesystem::path instance_lock_path(const std::filesystem::path& data_folder);

/// Takes the lock in `data_folder` (created 0700 with its parents; the file 0600, never
/// written). Nothing when another holder has it or when the folder or file cannot be made:
/// every such case counts as another copy running.
std::optional<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_folder);

/// The same in the program's data folder (app_dirs); nothing without per-user folders.
std::optional<InstanceLock> acquire_instance_lock();

}  // namespace quorvel::desktop
