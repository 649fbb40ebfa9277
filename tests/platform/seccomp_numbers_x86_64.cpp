// The x86-64 system call numbers from the kernel's headers, for the seccomp table's test: a
// file of its own, since each architecture's header defines the same names.
// Only an x86-64 machine has its headers; elsewhere the column goes unchecked (empty).
#if defined(__x86_64__)
#include <asm/unistd_64.h>
#endif

#include <map>
#include <string>

namespace quorvel::platform::seccomp {

std::map<std::string, int> kernel_numbers_x86_64() {
#if defined(__x86_64__)
  return {
      {"ioctl", __NR_ioctl},
      {"chmod", __NR_chmod},
      {"fchmod", __NR_fchmod},
      {"fchmodat", __NR_fchmodat},
      {"chown", __NR_chown},
      {"fchown", __NR_fchown},
      {"lchown", __NR_lchown},
      {"fchownat", __NR_fchownat},
      {"utime", __NR_utime},
      {"utimes", __NR_utimes},
      {"futimesat", __NR_futimesat},
      {"utimensat", __NR_utimensat},
      {"setxattr", __NR_setxattr},
      {"lsetxattr", __NR_lsetxattr},
      {"fsetxattr", __NR_fsetxattr},
      {"removexattr", __NR_removexattr},
      {"lremovexattr", __NR_lremovexattr},
      {"fremovexattr", __NR_fremovexattr},
      {"prlimit64", __NR_prlimit64},
      {"setpriority", __NR_setpriority},
      {"sched_setparam", __NR_sched_setparam},
      {"sched_setscheduler", __NR_sched_setscheduler},
      {"sched_setaffinity", __NR_sched_setaffinity},
      {"sched_setattr", __NR_sched_setattr},
      {"ioprio_set", __NR_ioprio_set},
      {"migrate_pages", __NR_migrate_pages},
      {"move_pages", __NR_move_pages},
      {"shmget", __NR_shmget},
      {"shmat", __NR_shmat},
      {"shmdt", __NR_shmdt},
      {"shmctl", __NR_shmctl},
      {"msgget", __NR_msgget},
      {"msgsnd", __NR_msgsnd},
      {"msgrcv", __NR_msgrcv},
      {"msgctl", __NR_msgctl},
      {"semget", __NR_semget},
      {"semop", __NR_semop},
      {"semctl", __NR_semctl},
      {"semtimedop", __NR_semtimedop},
      {"mq_open", __NR_mq_open},
      {"mq_unlink", __NR_mq_unlink},
      {"add_key", __NR_add_key},
      {"request_key", __NR_request_key},
      {"keyctl", __NR_keyctl},
      {"socket", __NR_socket},
      {"socketpair", __NR_socketpair},
      {"io_uring_setup", __NR_io_uring_setup},
  };
#else
  return {};
#endif
}

}  // namespace quorvel::platform::seccomp
