// The x32 system call numbers from the kernel's headers (the x32 bit included), for the seccomp
// table's test: a file of its own, since each architecture's header defines the same names.
// Only an x86-64 machine has its headers; elsewhere the column goes unchecked (empty).
#if defined(__x86_64__)
// asm/unistd.h defines the bit beside the numbers of the machine's own ABI, which would clash with
// these: the header is read on its own.
#define __X32_SYSCALL_BIT 0x40000000
#include <asm/unistd_x32.h>
#endif

#include <map>
#include <string>

namespace quorvel::platform::seccomp {

std::map<std::string, int> kernel_numbers_x32() {
#if defined(__x86_64__)
#define QUORVEL_CALL(name) {#name, __NR_##name},
  return {
#include "seccomp_common_calls.inc"
      QUORVEL_CALL(clone3)
      // The first and the last of x32's own numbers.
      QUORVEL_CALL(rt_sigaction) QUORVEL_CALL(pwritev2)};
#undef QUORVEL_CALL
#else
  return {};
#endif
}

}  // namespace quorvel::platform::seccomp
