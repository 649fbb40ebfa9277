// The x86-64 system call numbers from the kernel's headers, for the seccomp table's test: a
// file of its own, since each architecture's header defines the same names.
// Only an x86-64 machine has its headers; elsewhere the columns go unchecked (empty).
#if defined(__x86_64__)
// The machine's own ABI's numbers (asm/unistd_64.h) and the x32 bit.
#include <asm/unistd.h>
#endif

#include <map>
#include <string>

namespace quorvel::platform::seccomp {

namespace {

// Each call's x86-64 number plus `added`.
[[maybe_unused]] std::map<std::string, int> numbers_plus(int added) {
#if defined(__x86_64__)
#define QUORVEL_CALL(name) {#name, added + __NR_##name},
  return {
#include "seccomp_common_calls.inc"
      QUORVEL_CALL(clone3) QUORVEL_CALL(chmod) QUORVEL_CALL(chown) QUORVEL_CALL(lchown) QUORVEL_CALL(utime)
          QUORVEL_CALL(utimes) QUORVEL_CALL(futimesat) QUORVEL_CALL(semop) QUORVEL_CALL(semtimedop)};
#undef QUORVEL_CALL
#else
  return {};
#endif
}

}  // namespace

std::map<std::string, int> kernel_numbers_x86_64() { return numbers_plus(0); }

// The x32 bit on each x86-64 number: kernels before 5.4 had one table for both ABIs and dispatched
// an x32 call at such a number to the x86-64 call.
std::map<std::string, int> kernel_numbers_x32_at_x86_64() {
#if defined(__x86_64__)
  return numbers_plus(__X32_SYSCALL_BIT);
#else
  return {};
#endif
}

}  // namespace quorvel::platform::seccomp
