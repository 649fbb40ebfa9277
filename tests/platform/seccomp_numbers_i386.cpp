// The i386 system call numbers from the kernel's headers, for the seccomp table's test: a
// file of its own, since each architecture's header defines the same names.
// Only an x86-64 machine has its headers; elsewhere the column goes unchecked (empty).
#if defined(__x86_64__)
#include <asm/unistd_32.h>
#endif

#include <map>
#include <string>

namespace quorvel::platform::seccomp {

std::map<std::string, int> kernel_numbers_i386() {
#if defined(__x86_64__)
#define QUORVEL_CALL(name) {#name, __NR_##name},
  return {
#include "seccomp_common_calls.inc"
      QUORVEL_CALL(clone3)
      QUORVEL_CALL(chmod)
      QUORVEL_CALL(chown)
      QUORVEL_CALL(lchown)
      QUORVEL_CALL(chown32)
      QUORVEL_CALL(fchown32)
      QUORVEL_CALL(lchown32)
      QUORVEL_CALL(utime)
      QUORVEL_CALL(utimes)
      QUORVEL_CALL(futimesat)
      QUORVEL_CALL(utimensat_time64)
      QUORVEL_CALL(semtimedop_time64)
      QUORVEL_CALL(ipc)
      QUORVEL_CALL(socketcall)
  };
#undef QUORVEL_CALL
#else
  return {};
#endif
}

}  // namespace quorvel::platform::seccomp
