// The generic (AArch64's) system call numbers from the kernel's headers, for the seccomp table's test: a
// file of its own, since each architecture's header defines the same names.
// The generic table numbers clone3 only for architectures that ask for it, as AArch64's own header
// does.
#define __ARCH_WANT_SYS_CLONE3
#include <asm-generic/unistd.h>

#include <map>
#include <string>

namespace quorvel::platform::seccomp {

std::map<std::string, int> kernel_numbers_generic() {
#define QUORVEL_CALL(name) {#name, __NR_##name},
  return {
#include "seccomp_common_calls.inc"
      QUORVEL_CALL(clone3)
      QUORVEL_CALL(semop)
      QUORVEL_CALL(semtimedop)
  };
#undef QUORVEL_CALL
}

}  // namespace quorvel::platform::seccomp
