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
#define QUORVEL_CALL(name) {#name, __NR_##name},
  return {
#include "seccomp_common_calls.inc"
      QUORVEL_CALL(clone3)
      QUORVEL_CALL(chmod)
      QUORVEL_CALL(chown)
      QUORVEL_CALL(lchown)
      QUORVEL_CALL(utime)
      QUORVEL_CALL(utimes)
      QUORVEL_CALL(futimesat)
      QUORVEL_CALL(semop)
      QUORVEL_CALL(semtimedop)
  };
#undef QUORVEL_CALL
#else
  return {};
#endif
}

}  // namespace quorvel::platform::seccomp
