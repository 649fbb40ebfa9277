#pragma once
// The seccomp filter under every domain: one table of the system calls a contained program is
// answered an error for, each row with its numbers on every architecture we build for, the
// condition on its arguments, the answer and the reason; and the compiler that turns the table
// into the classic BPF program the kernel runs. Guarantees:
//  - a system call no row names is allowed, on every architecture the program can run as: on
//    x86-64 both 64-bit and 32-bit (i386) programs, each through its own numbers; a program of any
//    other architecture is killed at its first system call, so no table of numbers is ever read
//    with the wrong one;
//  - x32 system calls (the x86-64 numbers from 0x40000000 on): a row with an x32 number (the rows
//    of the groups every domain holds, jobs and terminals) answers its call there too, at that
//    number: one both tables share (clone3, prlimit64) or x32's own (ioctl, 514); and, where x32's
//    own differs, at the x32 bit on the x86-64 number (ioctl, 16), where kernels before 5.4, with
//    one table for both ABIs, reach the same call; with the sockets or the metadata group every
//    other x32 call is refused with EACCES (their rows have no x32 column), an x32 call with rows
//    that none answers too, and without them every other x32 call is allowed, as without a filter;
//  - x86-64 calls at x32's own numbers without the x32 bit (512 to 547), which kernels before 5.4
//    dispatched to x32's entries (a compat ioctl at 514, past the terminal rows) and later kernels
//    answer with ENOSYS, get ENOSYS in every domain;
//  - a row whose answer depends on an argument reads the argument's low 32 bits where the kernel
//    reads it as a 32-bit int (a pid, a socket type, a `which`, an ioctl request), and both halves
//    of a pointer (prlimit64's new limits): a pointer whose low half is 0 is not null while its
//    high half is not;
//  - rows of one system call are tried in the table's order; the first whose condition holds
//    answers, and none holding means allowed. The kernel caches the answer for every system call
//    whose answer does not depend on its arguments, so the rows cost nothing to the calls they do
//    not name.
#include <linux/filter.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::platform::seccomp {

/// The architectures the compiler builds a program for: each one's native system calls, and on
/// x86-64 the i386 ones too.
enum class Arch { X86_64, AArch64 };

/// The architecture this program was built for.
Arch host_arch() noexcept;

/// A system call's number on each architecture, kAbsent where it has none. An x32 number holds
/// the x32 bit; only the rows of the groups every domain holds give one.
inline constexpr int kAbsent = -1;
inline constexpr int kX32Bit = 0x40000000;
struct Numbers {
  int x86_64 = kAbsent;
  int i386 = kAbsent;
  int aarch64 = kAbsent;
  int x32 = kAbsent;
  /// The x32 bit on the x86-64 number, for a call whose x32 number is another (x32's own, from
  /// 512): kernels before 5.4 dispatch an x32 call through the x86-64 table, so the call is
  /// reached there too. kAbsent where the x32 number is the x86-64 one with the bit.
  int x32_at_x86_64 = kAbsent;
};

/// A test of one argument: (its 64 bits & mask) == value. A mask without high bits reads the low
/// half alone (an argument the kernel reads as an int); one with them reads the high half too (a
/// pointer, which the kernel reads whole).
struct ArgTest {
  std::uint8_t arg = 0;
  std::uint64_t mask = 0xffffffffU;
  std::uint64_t value = 0;
};

/// When a row answers.
enum class When {
  Always,
  /// One of the tests holds.
  IfAny,
  /// Not every test holds (a call naming the caller itself passes).
  UnlessAll,
  /// None of the tests holds (only the listed kinds pass).
  UnlessAny,
};

/// Which group a row belongs to; a domain asks for each group on its own.
enum class Group {
  /// No program leaves the job it was started in, nor sets a process's limits by pid (every
  /// domain; its own stay its own to set as pid 0, and every process's to read).
  Jobs,
  /// No program types into a terminal (every domain).
  Terminals,
  /// No new socket reaches a network or a local service.
  Sockets,
  /// Nothing outside the file rules changes: modes, owners, times, extended attributes and
  /// generations of files; other processes' priorities and processors (their limits are the
  /// jobs group's); SysV IPC, POSIX message queues and the kernel's key rings.
  MetadataAndIpc,
};

struct Row {
  std::string_view name;
  Numbers numbers;
  When when = When::Always;
  std::vector<ArgTest> tests;
  /// The errno the call fails with.
  int error = 0;
  Group group = Group::Sockets;
  std::string_view reason;
};

/// The table, in the order the rows are tried.
const std::vector<Row>& rows();

/// The groups a program holds.
struct Groups {
  bool jobs = false;
  bool terminals = false;
  bool sockets = false;
  bool metadata_and_ipc = false;
};

/// The program for `arch` holding the rows of the groups asked for; empty when none is asked.
std::vector<sock_filter> compile(Arch arch, Groups groups);

}  // namespace quorvel::platform::seccomp
