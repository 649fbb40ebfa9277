// The domains' seccomp filter, decoded: a small interpreter runs the compiled program the
// way the kernel does, over system calls of every architecture the compiler builds for, and the
// answers must be what the table's rows say. That the filter loads and holds real programs is
// shown by the kernel domain tests.
#include "platform/seccomp_filter.hpp"

#include <linux/audit.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace quorvel::platform::seccomp {

// In seccomp_numbers_*.cpp, one per header.
std::map<std::string, int> kernel_numbers_x86_64();
std::map<std::string, int> kernel_numbers_i386();
std::map<std::string, int> kernel_numbers_generic();
std::map<std::string, int> kernel_numbers_x32();
std::map<std::string, int> kernel_numbers_x32_at_x86_64();

namespace {

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
constexpr std::uint32_t kNotRun = 0xdeadbeefU;
constexpr std::uint32_t errno_answer(int error) { return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error); }
constexpr Groups kEveryGroup{.jobs = true, .terminals = true, .sockets = true, .metadata_and_ipc = true};
constexpr std::uint32_t kX32 = 0x40000000U;
// ext4's own requests for a file's generation: _IOW('f', 4, long) and a 32-bit program's.
constexpr std::uint64_t kExt4SetVersion = 0x40086604U;
constexpr std::uint64_t kExt4SetVersion32 = 0x40046604U;

// Runs classic BPF as seccomp does: the accumulator, loads of 32-bit words from seccomp_data,
// jumps forward only, and the first return. Anything else it meets is a failure.
std::uint32_t run(const std::vector<sock_filter>& program, std::uint32_t arch, int nr,
                  std::array<std::uint64_t, 6> args = {}) {
  seccomp_data data{};
  data.arch = arch;
  data.nr = nr;
  for (std::size_t i = 0; i < args.size(); ++i) data.args[i] = args[i];
  const auto* bytes = reinterpret_cast<const unsigned char*>(&data);
  std::uint32_t a = 0;
  std::size_t pc = 0;
  while (pc < program.size()) {
    const sock_filter& op = program[pc];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (op.k % 4 != 0 || op.k + 4 > sizeof data) {
          ADD_FAILURE() << "load outside seccomp_data at " << pc;
          return kNotRun;
        }
        std::memcpy(&a, bytes + op.k, 4);
        ++pc;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= op.k;
        ++pc;
        break;
      case BPF_JMP | BPF_JA: pc += 1 + op.k; break;
      case BPF_JMP | BPF_JEQ | BPF_K: pc += 1 + (a == op.k ? op.jt : op.jf); break;
      case BPF_JMP | BPF_JGE | BPF_K: pc += 1 + (a >= op.k ? op.jt : op.jf); break;
      case BPF_RET | BPF_K: return op.k;
      default: ADD_FAILURE() << "unknown instruction " << op.code << " at " << pc; return kNotRun;
    }
  }
  ADD_FAILURE() << "the program ran off its end";
  return kNotRun;
}

struct Target {
  const char* name;
  Arch compiled_for;
  std::uint32_t audit_arch;
  int Numbers::*column;
};

const Target kTargets[] = {
    {"x86-64", Arch::X86_64, AUDIT_ARCH_X86_64, &Numbers::x86_64},
    {"i386 on x86-64", Arch::X86_64, AUDIT_ARCH_I386, &Numbers::i386},
    {"AArch64", Arch::AArch64, AUDIT_ARCH_AARCH64, &Numbers::aarch64},
    {"x32 on x86-64", Arch::X86_64, AUDIT_ARCH_X86_64, &Numbers::x32},
    {"x32 at an x86-64 number", Arch::X86_64, AUDIT_ARCH_X86_64, &Numbers::x32_at_x86_64},
};

// The half of an argument a broken test gets wrong.
enum class Half { Low, High };

// Arguments under which every test of `row` holds (of a row that answers when any holds or none
// does, test `keep` alone), or (with `broken`) all but that one, wrong in its `half`.
std::array<std::uint64_t, 6> arguments(const Row& row, std::size_t keep, std::optional<std::size_t> broken = {},
                                       Half half = Half::Low) {
  std::array<std::uint64_t, 6> args{0x77, 0x77, 0x77, 0x77, 0x77, 0x77};
  for (std::size_t i = 0; i < row.tests.size(); ++i) {
    if (row.when == When::UnlessAny || row.when == When::IfAny) {
      if (i != keep) continue;
    }
    const ArgTest& test = row.tests[i];
    // Bits outside the mask ride along (the high half of a test that reads an int): they must
    // not matter.
    args[test.arg] = test.value | ~test.mask;
    if (broken && *broken == i) {
      const std::uint64_t one = half == Half::Low ? 1 : std::uint64_t{1} << 32;
      args[test.arg] = (test.value + one) & test.mask;
    }
  }
  return args;
}

// Each row, on each architecture that has its call, answers exactly when its condition says.
TEST(SeccompFilter, EveryRowAnswersOnEveryArchitectureAsItsConditionSays) {
  for (const Target& target : kTargets) {
    const auto program = compile(target.compiled_for, kEveryGroup);
    for (const Row& row : rows()) {
      ASSERT_FALSE(row.reason.empty()) << row.name;
      const int nr = row.numbers.*target.column;
      if (nr == kAbsent) continue;
      const std::string where = std::string(target.name) + " " + std::string(row.name);
      const std::uint32_t denied = errno_answer(row.error);
      // With every group, an x32 call that no row answers gets the read domains' x32 refusal.
      const bool x32 = target.column == &Numbers::x32 || target.column == &Numbers::x32_at_x86_64;
      const std::uint32_t passed = x32 ? errno_answer(EACCES) : kAllow;
      if (row.when == When::Always) {
        EXPECT_EQ(run(program, target.audit_arch, nr, {1, 2, 3, 4, 5, 6}), denied) << where;
        continue;
      }
      // Test i holding (with every other, for UnlessAll) gives one answer; that test wrong in
      // either half it reads gives the other.
      const std::uint32_t held = row.when == When::IfAny ? denied : passed;
      const std::uint32_t broken = row.when == When::IfAny ? passed : denied;
      for (std::size_t i = 0; i < row.tests.size(); ++i) {
        const std::string test = where + " test " + std::to_string(i);
        ASSERT_EQ(row.tests[i].value & ~row.tests[i].mask, 0U) << test << ": a value outside its mask";
        EXPECT_EQ(run(program, target.audit_arch, nr, arguments(row, i)), held) << test;
        EXPECT_EQ(run(program, target.audit_arch, nr, arguments(row, i, i)), broken) << test << ", low half";
        if (row.tests[i].mask >> 32 != 0) {
          EXPECT_EQ(run(program, target.audit_arch, nr, arguments(row, i, i, Half::High)), broken)
              << test << ", high half";
        }
      }
    }
  }
}

// Calls written out by hand, numbers from the kernel's tables: the rows' boundaries (the caller
// itself, the socket types, the 32-bit forms) and what no row names.
TEST(SeccompFilter, NamedCallsGetTheirAnswers) {
  constexpr std::uint64_t kHighHalf = 0xffffffff00000000ULL;
  // Where a program keeps the limits it passes: a 64-bit program's stack, a 32-bit one's.
  constexpr std::uint64_t kLimits = 0x7ffd12345670ULL;
  constexpr std::uint64_t kLimits32 = 0xffd01230U;
  struct Case {
    const char* name;
    Arch compiled_for;
    std::uint32_t arch;
    int nr;
    std::array<std::uint64_t, 6> args;
    std::uint32_t answer;
  };
  constexpr auto X = Arch::X86_64;
  constexpr auto A = Arch::AArch64;
  constexpr std::uint32_t x64 = AUDIT_ARCH_X86_64;
  constexpr std::uint32_t i386 = AUDIT_ARCH_I386;
  constexpr std::uint32_t arm64 = AUDIT_ARCH_AARCH64;
  const std::uint32_t perm = errno_answer(EPERM);
  const std::uint32_t acces = errno_answer(EACCES);
  const Case cases[] = {
      {"read", X, x64, 0, {}, kAllow},
      {"openat", X, x64, 257, {}, kAllow},
      {"kill (Landlock's scope holds signals)", X, x64, 62, {1, 9}, kAllow},
      {"i386 read", X, i386, 3, {}, kAllow},
      {"aarch64 openat", A, arm64, 56, {}, kAllow},
      {"readlink, just below chmod..lchown", X, x64, 89, {}, kAllow},
      {"chmod", X, x64, 90, {}, perm},
      {"lchown, the end of chmod..lchown", X, x64, 94, {}, perm},
      {"umask, just above chmod..lchown", X, x64, 95, {}, kAllow},
      {"sched_getparam, between two rows", X, x64, 143, {1234}, kAllow},
      {"i386 msgctl, the end of semget..msgctl", X, i386, 402, {}, perm},
      {"i386 clock_gettime64, just above it", X, i386, 403, {}, kAllow},
      {"the largest number", X, i386, -1, {}, kAllow},
      {"fchmodat2", X, x64, 452, {}, perm},
      {"i386 chown32", X, i386, 212, {}, perm},
      {"i386 16-bit lchown", X, i386, 16, {}, perm},
      {"aarch64 fchmodat", A, arm64, 53, {}, perm},
      {"utimensat", X, x64, 280, {}, perm},
      {"aarch64 utimensat", A, arm64, 88, {}, perm},
      {"setxattr", X, x64, 188, {}, perm},
      {"getxattr reads", X, x64, 191, {}, kAllow},
      {"ioctl FS_IOC_SETFLAGS (chattr)", X, x64, 16, {3, FS_IOC_SETFLAGS}, perm},
      {"ioctl FS_IOC_GETFLAGS (lsattr)", X, x64, 16, {3, FS_IOC_GETFLAGS}, kAllow},
      {"ioctl TIOCGWINSZ", X, x64, 16, {1, TIOCGWINSZ}, kAllow},
      {"ioctl TIOCSTI", X, x64, 16, {3, TIOCSTI}, perm},
      {"ioctl TIOCSTI, high half set (the kernel reads an unsigned int)", X, x64, 16, {3, kHighHalf | TIOCSTI}, perm},
      {"ioctl TIOCLINUX", X, x64, 16, {3, TIOCLINUX}, perm},
      {"i386 ioctl TIOCSTI", X, i386, 54, {3, TIOCSTI}, perm},
      {"i386 ioctl TIOCLINUX", X, i386, 54, {3, TIOCLINUX}, perm},
      {"aarch64 ioctl TIOCSTI", A, arm64, 29, {3, TIOCSTI}, perm},
      {"x32 ioctl TIOCSTI", X, x64, kX32 | 514, {3, TIOCSTI}, perm},
      {"x32 ioctl TIOCLINUX", X, x64, kX32 | 514, {3, TIOCLINUX}, perm},
      {"x32 ioctl FS_IOC_SETFLAGS (refused, at its rows' number too)", X, x64, kX32 | 514, {3, FS_IOC_SETFLAGS}, acces},
      {"x32 ioctl TIOCGWINSZ", X, x64, kX32 | 514, {1, TIOCGWINSZ}, acces},
      {"x32 at ioctl's x86-64 number, TIOCSTI", X, x64, kX32 | 16, {3, TIOCSTI}, perm},
      {"x32 at ioctl's x86-64 number, TIOCLINUX", X, x64, kX32 | 16, {3, TIOCLINUX}, perm},
      {"x32 at ioctl's x86-64 number, TIOCGWINSZ", X, x64, kX32 | 16, {1, TIOCGWINSZ}, acces},
      {"ioctl FS_IOC_SETVERSION (chattr -v)", X, x64, 16, {3, FS_IOC_SETVERSION}, perm},
      {"ioctl FS_IOC_GETVERSION (lsattr -v)", X, x64, 16, {3, FS_IOC_GETVERSION}, kAllow},
      {"ioctl ext4's own set version", X, x64, 16, {3, kExt4SetVersion}, perm},
      {"i386 ioctl FS_IOC32_SETVERSION", X, i386, 54, {3, FS_IOC32_SETVERSION}, perm},
      {"i386 ioctl ext4's own set version", X, i386, 54, {3, kExt4SetVersion32}, perm},
      {"aarch64 ioctl FS_IOC_SETVERSION", A, arm64, 29, {3, FS_IOC_SETVERSION}, perm},
      {"i386 ioctl FS_IOC32_SETFLAGS", X, i386, 54, {3, FS_IOC32_SETFLAGS}, perm},
      {"aarch64 ioctl FS_IOC_FSSETXATTR", A, arm64, 29, {3, FS_IOC_FSSETXATTR}, perm},
      {"prlimit64 sets itself", X, x64, 302, {0, 7, kLimits}, kAllow},
      {"prlimit64 sets itself, high half set (the kernel reads an int)", X, x64, 302, {kHighHalf, 7, kLimits}, kAllow},
      {"prlimit64 sets another", X, x64, 302, {1234, 7, kLimits}, perm},
      {"prlimit64 sets another, a pointer's low half 0", X, x64, 302, {1234, 7, kHighHalf}, perm},
      {"prlimit64 sets another, a pointer's high half 0", X, x64, 302, {1234, 7, kLimits32}, perm},
      {"prlimit64 reads another", X, x64, 302, {1234, 7, 0, kLimits}, kAllow},
      {"prlimit64 reads another, its old limits not asked", X, x64, 302, {1234, 7}, kAllow},
      {"i386 prlimit64 sets itself", X, i386, 340, {0, 7, kLimits32}, kAllow},
      {"i386 prlimit64 sets another", X, i386, 340, {1234, 7, kLimits32}, perm},
      {"i386 prlimit64 sets another, a pointer's low half 0", X, i386, 340, {1234, 7, kHighHalf}, perm},
      {"i386 prlimit64 reads another", X, i386, 340, {1234, 7, 0, kLimits32}, kAllow},
      {"aarch64 prlimit64 sets itself", A, arm64, 261, {0, 7, kLimits}, kAllow},
      {"aarch64 prlimit64 sets another", A, arm64, 261, {1234, 7, kLimits}, perm},
      {"aarch64 prlimit64 sets another, a pointer's low half 0", A, arm64, 261, {1234, 7, kHighHalf}, perm},
      {"aarch64 prlimit64 reads another", A, arm64, 261, {1234, 7, 0, kLimits}, kAllow},
      {"x32 prlimit64 sets another", X, x64, kX32 | 302, {1234, 7, kLimits32}, perm},
      {"x32 prlimit64 sets another, a pointer's low half 0", X, x64, kX32 | 302, {1234, 7, kHighHalf}, perm},
      {"x32 prlimit64 reads another (refused as every x32 call)", X, x64, kX32 | 302, {1234, 7, 0, kLimits32}, acces},
      {"setpriority of itself", X, x64, 141, {0, 0, 5}, kAllow},
      {"setpriority of another", X, x64, 141, {0, 1234, 5}, perm},
      {"setpriority of its group", X, x64, 141, {1, 0, 5}, perm},
      {"setpriority of every process of the user", X, x64, 141, {2, 0, 5}, perm},
      {"sched_setaffinity of itself", X, x64, 203, {0}, kAllow},
      {"sched_setaffinity of another", X, x64, 203, {1234}, perm},
      {"aarch64 sched_setaffinity of another", A, arm64, 122, {1234}, perm},
      {"ioprio_set of itself", X, x64, 251, {1, 0}, kAllow},
      {"ioprio_set of another", X, x64, 251, {1, 1234}, perm},
      {"ioprio_set of the user", X, x64, 251, {3, 0}, perm},
      {"move_pages of itself", X, x64, 279, {0}, kAllow},
      {"move_pages of another", X, x64, 279, {1234}, perm},
      {"shmget", X, x64, 29, {}, perm},
      {"i386 ipc", X, i386, 117, {}, perm},
      {"i386 shmget", X, i386, 395, {}, perm},
      {"aarch64 msgsnd", A, arm64, 189, {}, perm},
      {"mq_open", X, x64, 240, {}, perm},
      {"add_key", X, x64, 248, {}, perm},
      {"keyctl", X, x64, 250, {}, perm},
      {"socket", X, x64, 41, {AF_UNIX, SOCK_STREAM}, acces},
      {"i386 socket", X, i386, 359, {}, acces},
      {"i386 socketcall socket", X, i386, 102, {1}, acces},
      {"i386 socketcall socketpair", X, i386, 102, {8}, acces},
      {"i386 socketcall connect", X, i386, 102, {3}, kAllow},
      {"socketpair stream", X, x64, 53, {AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC}, kAllow},
      {"socketpair seqpacket", X, x64, 53, {AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC}, kAllow},
      {"socketpair datagram", X, x64, 53, {AF_UNIX, SOCK_DGRAM}, acces},
      {"socketpair datagram, close-on-exec", X, x64, 53, {AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC}, acces},
      {"i386 socketpair datagram", X, i386, 360, {AF_UNIX, SOCK_DGRAM}, acces},
      {"aarch64 socketpair datagram", A, arm64, 199, {AF_UNIX, SOCK_DGRAM}, acces},
      {"aarch64 socketpair stream", A, arm64, 199, {AF_UNIX, SOCK_STREAM}, kAllow},
      {"io_uring_setup", X, x64, 425, {}, errno_answer(ENOSYS)},
      {"clone3", X, x64, 435, {}, errno_answer(ENOSYS)},
      {"i386 clone3", X, i386, 435, {}, errno_answer(ENOSYS)},
      {"aarch64 clone3", A, arm64, 435, {}, errno_answer(ENOSYS)},
      {"x32 clone3 (missing, as on x86-64)", X, x64, kX32 | 435, {}, errno_answer(ENOSYS)},
      {"clone", X, x64, 56, {}, kAllow},
      {"fork", X, x64, 57, {}, kAllow},
      {"vfork", X, x64, 58, {}, kAllow},
      {"i386 clone", X, i386, 120, {}, kAllow},
      {"aarch64 clone", A, arm64, 220, {}, kAllow},
      {"x32 read", X, x64, 0x40000000, {}, acces},
      {"x32 socket", X, x64, 0x40000000 | 41, {}, acces},
      {"a 32-bit ARM program on x86-64", X, AUDIT_ARCH_ARM, 0, {}, kKill},
      {"a 32-bit ARM program on AArch64", A, AUDIT_ARCH_ARM, 0, {}, kKill},
      {"an x86-64 program on AArch64", A, x64, 0, {}, kKill},
  };
  for (const Case& call : cases) {
    EXPECT_EQ(run(compile(call.compiled_for, kEveryGroup), call.arch, call.nr, call.args), call.answer) << call.name;
  }
}

// The table's numbers are those of the kernel's headers. Calls newer than the build machine's
// headers have numbers from 424 on, where every architecture shares one table. The x86-64 numbers
// every domain answers ENOSYS are x32's own, from its first to its last.
TEST(SeccompFilter, NumbersAreTheKernelHeadersOnes) {
  if (const auto x32 = kernel_numbers_x32(); !x32.empty()) {
    EXPECT_EQ(x32.at("rt_sigaction"), kX32Bit | 512);
    EXPECT_EQ(x32.at("pwritev2"), kX32Bit | 547);
  }
  struct Column {
    const char* name;
    int Numbers::*column;
    std::map<std::string, int> kernel;
  };
  const Column columns[] = {
      {"x86-64", &Numbers::x86_64, kernel_numbers_x86_64()},
      {"i386", &Numbers::i386, kernel_numbers_i386()},
      {"AArch64", &Numbers::aarch64, kernel_numbers_generic()},
      {"x32", &Numbers::x32, kernel_numbers_x32()},
      {"x32 at the x86-64 number", &Numbers::x32_at_x86_64, kernel_numbers_x32_at_x86_64()},
  };
  for (const Column& column : columns) {
    // A header this machine does not have (the x86 ones on AArch64) checks nothing.
    if (column.kernel.empty()) continue;
    for (const Row& row : rows()) {
      const int number = row.numbers.*column.column;
      // Only the rows of the groups every domain holds have an x32 number.
      if (column.column == &Numbers::x32 && number == kAbsent) {
        EXPECT_TRUE(row.group != Group::Jobs && row.group != Group::Terminals) << "x32 " << row.name;
        continue;
      }
      // A row with an x32 number has one at its x86-64 number too, unless the two are one.
      if (column.column == &Numbers::x32_at_x86_64 && number == kAbsent) {
        if (row.numbers.x32 != kAbsent) {
          EXPECT_EQ(row.numbers.x32, kX32Bit | row.numbers.x86_64) << row.name;
        }
        continue;
      }
      const auto found = column.kernel.find(std::string(row.name));
      if (found != column.kernel.end()) {
        EXPECT_EQ(number, found->second) << column.name << " " << row.name;
      } else if (number != kAbsent) {
        EXPECT_GE(number & ~kX32Bit, 424) << column.name << " " << row.name << " is not in the headers";
      }
    }
  }
}

TEST(SeccompFilter, EachGroupIsAskedForOnItsOwn) {
  for (const Arch arch : {Arch::X86_64, Arch::AArch64}) {
    EXPECT_TRUE(compile(arch, {}).empty());
  }
  const std::uint32_t x64 = AUDIT_ARCH_X86_64;
  const std::uint32_t i386 = AUDIT_ARCH_I386;
  const std::uint32_t enosys = errno_answer(ENOSYS);
  const auto sockets = compile(Arch::X86_64, {.sockets = true});
  EXPECT_EQ(run(sockets, x64, 41), errno_answer(EACCES));
  EXPECT_EQ(run(sockets, x64, 90), kAllow);
  EXPECT_EQ(run(sockets, x64, 435), kAllow);
  EXPECT_EQ(run(sockets, x64, 16, {3, TIOCSTI}), kAllow);
  const auto changes = compile(Arch::X86_64, {.metadata_and_ipc = true});
  EXPECT_EQ(run(changes, x64, 41), kAllow);
  EXPECT_EQ(run(changes, x64, 90), errno_answer(EPERM));
  EXPECT_EQ(run(changes, x64, 16, {3, TIOCSTI}), kAllow);
  const auto terminals = compile(Arch::X86_64, {.terminals = true});
  EXPECT_EQ(run(terminals, x64, 16, {3, TIOCSTI}), errno_answer(EPERM));
  EXPECT_EQ(run(terminals, x64, 16, {3, FS_IOC_SETFLAGS}), kAllow);
  EXPECT_EQ(run(terminals, x64, 435), kAllow);
  // x32 calls and other architectures stay held with either group alone.
  EXPECT_EQ(run(changes, x64, kX32 | 90), errno_answer(EACCES));
  EXPECT_EQ(run(changes, AUDIT_ARCH_ARM, 15), kKill);

  // The write domain's filter, the groups every domain holds: clone3 is missing and a terminal's
  // input refused, on every architecture and through the x32 table too (at ioctl's x32 number and
  // at its x86-64 one, which kernels before 5.4 dispatch to ioctl), and everything else passes as
  // without a filter, x32 calls included.
  struct Case {
    const char* name;
    Arch compiled_for;
    std::uint32_t arch;
    std::uint32_t nr;
    std::array<std::uint64_t, 6> args;
    std::uint32_t answer;
  };
  const std::uint32_t perm = errno_answer(EPERM);
  // A pointer whose only bit is in its high half: not null.
  constexpr std::uint64_t kHighBit = 1ULL << 32;
  const Case every_domain[] = {
      {"clone3", Arch::X86_64, x64, 435, {}, enosys},
      {"i386 clone3", Arch::X86_64, i386, 435, {}, enosys},
      {"x32 clone3", Arch::X86_64, x64, kX32 | 435, {}, enosys},
      {"aarch64 clone3", Arch::AArch64, AUDIT_ARCH_AARCH64, 435, {}, enosys},
      {"clone", Arch::X86_64, x64, 56, {}, kAllow},
      {"x32 clone", Arch::X86_64, x64, kX32 | 56, {}, kAllow},
      {"x32 read", Arch::X86_64, x64, kX32, {}, kAllow},
      {"x32 ioctl", Arch::X86_64, x64, kX32 | 514, {3, FS_IOC_SETFLAGS}, kAllow},
      {"x32 ioctl TIOCGWINSZ", Arch::X86_64, x64, kX32 | 514, {1, TIOCGWINSZ}, kAllow},
      {"ioctl TIOCSTI", Arch::X86_64, x64, 16, {3, TIOCSTI}, perm},
      {"ioctl TIOCLINUX", Arch::X86_64, x64, 16, {3, TIOCLINUX}, perm},
      {"i386 ioctl TIOCSTI", Arch::X86_64, i386, 54, {3, TIOCSTI}, perm},
      {"x32 ioctl TIOCSTI", Arch::X86_64, x64, kX32 | 514, {3, TIOCSTI}, perm},
      {"x32 at ioctl's x86-64 number, TIOCSTI", Arch::X86_64, x64, kX32 | 16, {3, TIOCSTI}, perm},
      {"x32 at ioctl's x86-64 number, TIOCLINUX", Arch::X86_64, x64, kX32 | 16, {3, TIOCLINUX}, perm},
      {"x32 at ioctl's x86-64 number, TIOCGWINSZ", Arch::X86_64, x64, kX32 | 16, {1, TIOCGWINSZ}, kAllow},
      {"aarch64 ioctl TIOCLINUX", Arch::AArch64, AUDIT_ARCH_AARCH64, 29, {3, TIOCLINUX}, perm},
      {"ioctl TIOCGWINSZ", Arch::X86_64, x64, 16, {1, TIOCGWINSZ}, kAllow},
      {"prlimit64 sets another process", Arch::X86_64, x64, 302, {4242, 7, 1}, perm},
      {"prlimit64 sets itself", Arch::X86_64, x64, 302, {0, 7, 1}, kAllow},
      {"prlimit64 reads another process", Arch::X86_64, x64, 302, {4242, 7, 0, 1}, kAllow},
      {"prlimit64 sets another, low half 0", Arch::X86_64, x64, 302, {4242, 7, kHighBit}, perm},
      {"i386 prlimit64 sets another process", Arch::X86_64, i386, 340, {4242, 7, 1}, perm},
      {"i386 prlimit64 sets itself", Arch::X86_64, i386, 340, {0, 7, 1}, kAllow},
      {"i386 prlimit64 reads another process", Arch::X86_64, i386, 340, {4242, 7, 0, 1}, kAllow},
      {"i386 prlimit64 sets another, low half 0", Arch::X86_64, i386, 340, {4242, 7, kHighBit}, perm},
      {"x32 prlimit64 sets another process", Arch::X86_64, x64, kX32 | 302, {4242, 7, 1}, perm},
      {"x32 prlimit64 sets itself", Arch::X86_64, x64, kX32 | 302, {0, 7, 1}, kAllow},
      {"x32 prlimit64 reads another process", Arch::X86_64, x64, kX32 | 302, {4242, 7, 0, 1}, kAllow},
      {"x32 prlimit64 sets another, low half 0", Arch::X86_64, x64, kX32 | 302, {4242, 7, kHighBit}, perm},
      {"aarch64 prlimit64 sets another process", Arch::AArch64, AUDIT_ARCH_AARCH64, 261, {4242, 7, 1}, perm},
      {"aarch64 prlimit64 sets itself", Arch::AArch64, AUDIT_ARCH_AARCH64, 261, {0, 7, 1}, kAllow},
      {"aarch64 prlimit64 reads another process", Arch::AArch64, AUDIT_ARCH_AARCH64, 261, {4242, 7, 0, 1}, kAllow},
      {"aarch64 prlimit64 sets another, low half 0", Arch::AArch64, AUDIT_ARCH_AARCH64, 261, {4242, 7, kHighBit}, perm},
      {"x32 just above clone3", Arch::X86_64, x64, kX32 | 436, {}, kAllow},
      {"x86-64 just below x32's own numbers", Arch::X86_64, x64, 511, {}, kAllow},
      {"x86-64 at x32's first own number", Arch::X86_64, x64, 512, {}, enosys},
      {"x86-64 at x32's own ioctl, TIOCSTI", Arch::X86_64, x64, 514, {3, TIOCSTI}, enosys},
      {"x86-64 at x32's last own number", Arch::X86_64, x64, 547, {}, enosys},
      {"x86-64 just above x32's own numbers", Arch::X86_64, x64, 548, {}, kAllow},
      {"i386 at x32's own ioctl", Arch::X86_64, i386, 514, {3, TIOCSTI}, kAllow},
      {"socket", Arch::X86_64, x64, 41, {}, kAllow},
      {"chmod", Arch::X86_64, x64, 90, {}, kAllow},
      {"ioctl FS_IOC_SETVERSION", Arch::X86_64, x64, 16, {3, FS_IOC_SETVERSION}, kAllow},
      {"i386 shmget", Arch::X86_64, i386, 395, {}, kAllow},
      {"io_uring_setup", Arch::X86_64, x64, 425, {}, kAllow},
      {"the largest number", Arch::X86_64, x64, 0xffffffffU, {}, kAllow},
      {"a 32-bit ARM program on x86-64", Arch::X86_64, AUDIT_ARCH_ARM, 0, {}, kKill},
      {"an x86-64 program on AArch64", Arch::AArch64, x64, 435, {}, kKill},
  };
  for (const Case& call : every_domain) {
    EXPECT_EQ(run(compile(call.compiled_for, {.jobs = true, .terminals = true}), call.arch, static_cast<int>(call.nr),
                  call.args),
              call.answer)
        << call.name;
  }
}

}  // namespace
}  // namespace quorvel::platform::seccomp
