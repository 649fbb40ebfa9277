#include "platform/seccomp_filter.hpp"

#include <linux/audit.h>
#include <linux/fs.h>
#include <linux/ioctl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>

namespace quorvel::platform::seccomp {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads an argument's low half first");

// Arguments the rows compare with.
constexpr std::uint32_t kPrioProcess = 0;       // setpriority's `which` for one process
constexpr std::uint32_t kIoprioWhoProcess = 1;  // ioprio_set's `which` for one process
constexpr std::uint32_t kSocketcallSocket = 1;
constexpr std::uint32_t kSocketcallSocketpair = 8;
// ext4's own requests for a file's generation, beside the generic FS_IOC_SETVERSION (not in the
// kernel's exported headers): the 64-bit form, and a 32-bit program's.
constexpr std::uint32_t kExt4SetVersion = _IOW('f', 4, long);
constexpr std::uint32_t kExt4SetVersion32 = _IOW('f', 4, int);
// socketpair's type without the flags that may ride on it.
constexpr std::uint32_t kSocketType = ~static_cast<std::uint32_t>(SOCK_CLOEXEC | SOCK_NONBLOCK);

// The caller itself: pid 0 (what setrlimit, nice and taskset with a command pass). A pid of the
// caller's own given by number is refused too: the filter compares with constants only, and the
// pid of each process of the run is not one.
const std::vector<ArgTest> kSelf = {{0, 0xffffffffU, 0}};

// A null pointer in argument `arg`: both halves 0.
ArgTest null_pointer(std::uint8_t arg) { return {arg, ~std::uint64_t{0}, 0}; }

Row always(std::string_view name, Numbers numbers, std::string_view reason) {
  return Row{name, numbers, When::Always, {}, EPERM, Group::MetadataAndIpc, reason};
}

// An ioctl request refused whatever the descriptor (a file opened to read is enough for it).
Row ioctl_request(std::uint32_t request, std::string_view reason) {
  return Row{"ioctl", {16, 54, 29}, When::IfAny, {{1, 0xffffffffU, request}}, EPERM, Group::MetadataAndIpc, reason};
}

Row other_process(std::string_view name, Numbers numbers, std::string_view reason) {
  return Row{name, numbers, When::UnlessAll, kSelf, EPERM, Group::MetadataAndIpc, reason};
}

}  // namespace

Arch host_arch() noexcept {
#if defined(__x86_64__)
  return Arch::X86_64;
#elif defined(__aarch64__)
  return Arch::AArch64;
#else
#error "the seccomp filter knows x86-64 and AArch64 only"
#endif
}

const std::vector<Row>& rows() {
  // Numbers: x86-64, i386, AArch64 (the kernel's generic table), and x32 for the groups every
  // domain holds (with the x32 bit on the x86-64 number where x32's own differs). Calls from 424 on
  // have one number on every architecture.
  // One row a call, as the kernel's tables read.
  // clang-format off
  static const std::vector<Row> table = {
      // No program leaves its run's job: the job's cgroup holds everything the run starts, and
      // closing it ends them all. clone() cannot name another cgroup, and moving a process through
      // cgroup.procs needs a file rule no domain grants.
      {"clone3", {435, 435, 435, kX32Bit | 435}, When::Always, {}, ENOSYS, Group::Jobs,
       "CLONE_INTO_CGROUP starts the child in any cgroup whose folder the user may write (their own session's, "
       "the job's parent), out of the job; missing (ENOSYS) so that programs fall back to clone, which cannot name "
       "one (glibc's threads and posix_spawn do; Go and Rust ask for clone3 only for a cgroup, a time namespace or "
       "a pidfd)"},
      // Nor does it set limits by pid: a process of the user's (Quorvel, its keeper, another run)
      // given no files to open, no child to start or a second of processor time stops every later
      // run or ends. A program's own stay its own to set as pid 0 (as setrlimit, ulimit and prlimit
      // with a command pass it). A read, with no new limits (a null pointer), passes whatever the
      // pid: it protects nothing (/proc/PID/limits shows the same numbers), and Python's
      // resource.prlimit, psutil and `prlimit --pid` read by pid.
      {"prlimit64", {302, 340, 261, kX32Bit | 302}, When::UnlessAny, {{0, 0xffffffffU, 0}, null_pointer(2)}, EPERM,
       Group::Jobs, "sets another process's limits (or its own given by pid)"},

      // No program types into a terminal: what it pushes there is read as if the user typed it. An
      // x32 program reaches ioctl at 514, and at 16 on kernels before 5.4.
      {"ioctl", {16, 54, 29, kX32Bit | 514, kX32Bit | 16}, When::IfAny,
       {{1, 0xffffffffU, TIOCSTI}, {1, 0xffffffffU, TIOCLINUX}}, EPERM, Group::Terminals,
       "TIOCSTI pushes bytes into a terminal's input as if typed there, and TIOCLINUX pastes a virtual console's "
       "selection into its input: root may do so into any terminal it opens (the write domain grants /dev/pts for the "
       "run's own), any program into its own"},

      // No new socket reaches a network or a local service.
      {"socket", {41, 359, 198}, When::Always, {}, EACCES, Group::Sockets,
       "a socket of any family reaches a network or a local service"},
      {"socketcall", {kAbsent, 102, kAbsent}, When::IfAny, {{0, 0xffffffffU, kSocketcallSocket}}, EACCES,
       Group::Sockets, "socket() of a 32-bit program"},
      {"socketpair", {53, 360, 199}, When::UnlessAny,
       {{1, kSocketType, SOCK_STREAM}, {1, kSocketType, SOCK_SEQPACKET}}, EACCES, Group::Sockets,
       "a datagram pair can send to any named datagram socket (the journal, /dev/log); a connected stream or "
       "sequenced pair reaches only its other end"},
      {"socketcall", {kAbsent, 102, kAbsent}, When::IfAny, {{0, 0xffffffffU, kSocketcallSocketpair}}, EACCES,
       Group::Sockets, "socketpair() of a 32-bit program: its type lies in memory the filter cannot read"},
      {"io_uring_setup", {425, 425, 425}, When::Always, {}, ENOSYS, Group::Sockets,
       "io_uring opens sockets without socket(); missing (ENOSYS) so that programs fall back to plain calls"},

      // Modes, owners, times and extended attributes: a file's metadata changes through them whatever
      // the file rules say.
      always("chmod", {90, 15, kAbsent}, "changes a file's mode"),
      always("fchmod", {91, 94, 52}, "changes a file's mode"),
      always("fchmodat", {268, 306, 53}, "changes a file's mode"),
      always("fchmodat2", {452, 452, 452}, "changes a file's mode"),
      always("chown", {92, 182, kAbsent}, "changes a file's owner or group"),
      always("fchown", {93, 95, 55}, "changes a file's owner or group"),
      always("lchown", {94, 16, kAbsent}, "changes a link's owner or group"),
      always("fchownat", {260, 298, 54}, "changes a file's owner or group"),
      always("chown32", {kAbsent, 212, kAbsent}, "changes a file's owner or group"),
      always("fchown32", {kAbsent, 207, kAbsent}, "changes a file's owner or group"),
      always("lchown32", {kAbsent, 198, kAbsent}, "changes a link's owner or group"),
      always("utime", {132, 30, kAbsent}, "changes a file's times"),
      always("utimes", {235, 271, kAbsent}, "changes a file's times"),
      always("futimesat", {261, 299, kAbsent}, "changes a file's times"),
      always("utimensat", {280, 320, 88}, "changes a file's times"),
      always("utimensat_time64", {kAbsent, 412, kAbsent}, "changes a file's times"),
      always("setxattr", {188, 226, 5}, "sets an extended attribute"),
      always("lsetxattr", {189, 227, 6}, "sets an extended attribute"),
      always("fsetxattr", {190, 228, 7}, "sets an extended attribute"),
      always("setxattrat", {463, 463, 463}, "sets an extended attribute"),
      always("removexattr", {197, 235, 14}, "removes an extended attribute"),
      always("lremovexattr", {198, 236, 15}, "removes an extended attribute"),
      always("fremovexattr", {199, 237, 16}, "removes an extended attribute"),
      always("removexattrat", {466, 466, 466}, "removes an extended attribute"),
      {"ioctl", {16, 54, 29}, When::IfAny,
       {{1, 0xffffffffU, FS_IOC_SETFLAGS}, {1, 0xffffffffU, FS_IOC32_SETFLAGS}, {1, 0xffffffffU, FS_IOC_FSSETXATTR}},
       EPERM, Group::MetadataAndIpc,
       "changes a file's flags (chattr: no dump, no access times, append only for its owner) or project; other "
       "requests, a terminal's first, pass"},
      ioctl_request(FS_IOC_SETVERSION, "changes a file's inode generation (chattr -v), which NFS file handles name"),
      ioctl_request(FS_IOC32_SETVERSION, "changes a file's inode generation: a 32-bit program's FS_IOC_SETVERSION"),
      ioctl_request(kExt4SetVersion, "changes a file's inode generation: ext4's own request for it"),
      ioctl_request(kExt4SetVersion32, "changes a file's inode generation: ext4's own request, from a 32-bit program"),

      // Another process of the user: its priority, processors and memory placement (its limits
      // are the jobs row's above). The caller itself (pid 0) stays allowed: nice, ionice and
      // taskset with a command.
      {"setpriority", {141, 97, 140}, When::UnlessAll,
       {{0, 0xffffffffU, kPrioProcess}, {1, 0xffffffffU, 0}}, EPERM, Group::MetadataAndIpc,
       "changes the priority of another process, a process group or every process of the user"},
      other_process("sched_setparam", {142, 154, 118}, "changes another process's scheduling"),
      other_process("sched_setscheduler", {144, 156, 119}, "changes another process's scheduling"),
      other_process("sched_setaffinity", {203, 241, 122}, "moves another process to other processors"),
      other_process("sched_setattr", {314, 351, 274}, "changes another process's scheduling"),
      {"ioprio_set", {251, 289, 30}, When::UnlessAll,
       {{0, 0xffffffffU, kIoprioWhoProcess}, {1, 0xffffffffU, 0}}, EPERM, Group::MetadataAndIpc,
       "changes the I/O priority of another process, a process group or every process of the user"},
      other_process("migrate_pages", {256, 294, 238}, "moves another process's memory"),
      other_process("move_pages", {279, 317, 239}, "moves another process's memory"),

      // SysV IPC: objects every process of the user shares, outside any folder.
      always("ipc", {kAbsent, 117, kAbsent}, "SysV IPC of a 32-bit program (every shm, msg and sem call)"),
      always("shmget", {29, 395, 194}, "makes or finds a SysV shared memory segment"),
      always("shmat", {30, 397, 196}, "maps another program's SysV shared memory"),
      always("shmdt", {67, 398, 197}, "SysV shared memory"),
      always("shmctl", {31, 396, 195}, "changes or removes a SysV shared memory segment"),
      always("msgget", {68, 399, 186}, "makes or finds a SysV message queue"),
      always("msgsnd", {69, 400, 189}, "sends into another program's SysV message queue"),
      always("msgrcv", {70, 401, 188}, "takes a message out of another program's SysV message queue"),
      always("msgctl", {71, 402, 187}, "changes or removes a SysV message queue"),
      always("semget", {64, 393, 190}, "makes or finds a SysV semaphore set"),
      always("semop", {65, kAbsent, 193}, "changes another program's SysV semaphores"),
      always("semtimedop", {220, kAbsent, 192}, "changes another program's SysV semaphores"),
      always("semtimedop_time64", {kAbsent, 420, kAbsent}, "changes another program's SysV semaphores"),
      always("semctl", {66, 394, 191}, "changes or removes a SysV semaphore set"),
      // POSIX message queues: opening one may make it; the rest acts on what open gives.
      always("mq_open", {240, 277, 180}, "makes or opens a POSIX message queue"),
      always("mq_unlink", {241, 278, 181}, "removes a POSIX message queue"),
      // The kernel's key rings: the user's keys and the session's.
      always("add_key", {248, 286, 217}, "adds a key to a key ring"),
      always("request_key", {249, 287, 218}, "finds or makes a key"),
      always("keyctl", {250, 288, 219}, "changes, reads or links keys"),
  };
  // clang-format on
  return table;
}

namespace {

constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
// The numbers of the x32 calls that have entries of their own (the kernel's x32 table, 512 on).
constexpr std::uint32_t kX32OwnFirst = 512;
constexpr std::uint32_t kX32OwnLast = 547;
constexpr std::uint32_t kNrOffset = offsetof(seccomp_data, nr);

std::uint32_t arg_offset(std::uint8_t arg) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8U * arg);
}

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
  return BPF_JUMP(code, k, yes, no);
}
sock_filter answer(int error) {
  return statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error));
}

// A row's block, entered with its system call matched. It ends in the row's answer; a jump to
// its end (the block's size) goes on to the next row.
std::vector<sock_filter> row_block(const Row& row) {
  std::vector<sock_filter> block;
  // Each test, for its low half and then, when the mask reaches it, its high half: load the
  // half, mask it, compare. A comparison that fails fails the test; the last one's holding holds
  // it. The offsets are set below, once the block's length is known.
  struct Compare {
    std::size_t at;
    bool last;              // of its test
    std::size_t next_test;  // where the test after it starts
  };
  std::vector<Compare> compares;
  for (const ArgTest& test : row.tests) {
    const std::size_t first = compares.size();
    const bool reads_high = (test.mask >> 32) != 0;
    for (const unsigned shift : {0U, 32U}) {
      if (shift == 32 && !reads_high) break;
      const auto mask = static_cast<std::uint32_t>(test.mask >> shift);
      block.push_back(statement(BPF_LD | BPF_W | BPF_ABS, arg_offset(test.arg) + shift / 8));
      if (mask != 0xffffffffU) block.push_back(statement(BPF_ALU | BPF_AND | BPF_K, mask));
      compares.push_back({block.size(), shift == 32 || !reads_high, 0});
      block.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(test.value >> shift), 0, 0));
    }
    for (std::size_t i = first; i < compares.size(); ++i) compares[i].next_test = block.size();
  }
  if (row.when == When::IfAny || row.when == When::UnlessAll) {
    // Past the tests without an answer: skip the answer.
    block.push_back(statement(BPF_JMP | BPF_JA, 1));
  }
  block.push_back(answer(row.error));
  const std::size_t answer_at = block.size() - 1;
  const std::size_t end = block.size();
  for (const Compare& compare : compares) {
    // Where a test that holds, and one that fails, goes on.
    std::size_t held = compare.next_test;
    std::size_t failed = compare.next_test;
    switch (row.when) {
      case When::Always: break;
      case When::IfAny: held = answer_at; break;
      case When::UnlessAll: failed = answer_at; break;
      case When::UnlessAny: held = end; break;
    }
    // Not the last comparison of its test: holding goes on to the next one.
    if (!compare.last) held = compare.at + 1;
    block[compare.at].jt = static_cast<std::uint8_t>(held - compare.at - 1);
    block[compare.at].jf = static_cast<std::uint8_t>(failed - compare.at - 1);
  }
  return block;
}

// A stretch of numbers [first, last] and what a call in it gets: allowed, one answer (neighbouring
// numbers whose one row always answers the same share a stretch), or the rows of one number.
struct Stretch {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::optional<int> error;      // the answer of a stretch that always answers
  std::vector<const Row*> rows;  // the rows of a one-number stretch that looks at arguments
  std::optional<int> otherwise;  // its answer when none of them answers (allowed, or x32's refusal)
};

// Numbers [first, last] that no row names and that are answered `error` all the same.
struct Unnamed {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  int error = 0;
};

// The stretches that cover every number, in order. A number no row names is allowed, or answered
// as the range of `unnamed` (in order, apart) that holds it says.
std::vector<Stretch> stretches_of(const std::map<std::uint32_t, std::vector<const Row*>>& calls,
                                  const std::vector<Unnamed>& unnamed, std::optional<int> x32_error) {
  constexpr auto kX32 = static_cast<std::uint32_t>(kX32Bit);
  std::vector<Stretch> stretches;
  auto add_answer = [&](std::uint32_t first, std::uint32_t last, std::optional<int> error) {
    if (!stretches.empty() && stretches.back().rows.empty() && stretches.back().error == error &&
        stretches.back().last + 1 == first) {
      stretches.back().last = last;
    } else {
      stretches.push_back({first, last, error, {}, {}});
    }
  };
  auto unnamed_up_to = [&](std::uint32_t last) {
    std::uint64_t first = stretches.empty() ? 0 : std::uint64_t{stretches.back().last} + 1;
    while (first <= last) {
      // The answer at `first`, and the last number that shares it.
      std::optional<int> error;
      std::uint64_t stop = last;
      for (const Unnamed& range : unnamed) {
        if (first >= range.first && first <= range.last) {
          error = range.error;
          stop = std::min<std::uint64_t>(stop, range.last);
          break;
        }
        if (range.first > first) stop = std::min<std::uint64_t>(stop, range.first - 1);
      }
      add_answer(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(stop), error);
      first = stop + 1;
    }
  };
  for (const auto& [number, named] : calls) {
    if (number > 0) unnamed_up_to(number - 1);
    if (named.size() == 1 && named.front()->when == When::Always) {
      add_answer(number, number, named.front()->error);
    } else {
      stretches.push_back({number, number, {}, named, number >= kX32 ? x32_error : std::nullopt});
    }
  }
  if (stretches.empty() || stretches.back().last != 0xffffffffU) unnamed_up_to(0xffffffffU);
  return stretches;
}

// A binary search over stretches [low, high), entered with the number in the accumulator.
std::vector<sock_filter> search(const std::vector<Stretch>& stretches, std::size_t low, std::size_t high) {
  std::vector<sock_filter> code;
  if (high - low == 1) {
    const Stretch& stretch = stretches[low];
    if (stretch.error) {
      code.push_back(answer(*stretch.error));
    } else {
      for (const Row* row : stretch.rows) {
        const std::vector<sock_filter> block = row_block(*row);
        code.insert(code.end(), block.begin(), block.end());
      }
      code.push_back(stretch.otherwise ? answer(*stretch.otherwise) : statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    return code;
  }
  const std::size_t middle = (low + high) / 2;
  const std::vector<sock_filter> lower = search(stretches, low, middle);
  const std::vector<sock_filter> upper = search(stretches, middle, high);
  // From the middle stretch on: past the lower half, in one jump when it is short enough.
  if (lower.size() <= 0xff) {
    code.push_back(
        jump(BPF_JMP | BPF_JGE | BPF_K, stretches[middle].first, static_cast<std::uint8_t>(lower.size()), 0));
  } else {
    code.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, stretches[middle].first, 0, 1));
    code.push_back(statement(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(lower.size())));
  }
  code.insert(code.end(), lower.begin(), lower.end());
  code.insert(code.end(), upper.begin(), upper.end());
  return code;
}

// The rows of one architecture's numbers, entered with the architecture matched: a binary search
// over the stretches of numbers leads to each number's rows, tried in the table's order and ending
// in allow; a number no row names reaches allow after a few comparisons of the number alone, which
// lets the kernel cache it as allowed. On x86-64 (`x32`) the section holds the x32 numbers too:
// the rows' two x32 columns, and the rest refused wholesale when a group without x32 numbers is
// asked.
void section(std::vector<sock_filter>& program, int Numbers::*column, Groups groups, bool x32) {
  std::map<std::uint32_t, std::vector<const Row*>> calls;
  for (const Row& row : rows()) {
    const bool asked = (row.group == Group::Jobs && groups.jobs) ||
                       (row.group == Group::Terminals && groups.terminals) ||
                       (row.group == Group::Sockets && groups.sockets) ||
                       (row.group == Group::MetadataAndIpc && groups.metadata_and_ipc);
    if (!asked) continue;
    for (const int number :
         {row.numbers.*column, x32 ? row.numbers.x32 : kAbsent, x32 ? row.numbers.x32_at_x86_64 : kAbsent}) {
      if (number != kAbsent) calls[static_cast<std::uint32_t>(number)].push_back(&row);
    }
  }
  std::optional<int> x32_error;
  if (x32 && (groups.sockets || groups.metadata_and_ipc)) x32_error = EACCES;
  std::vector<Unnamed> unnamed;
  // x32's own numbers without the x32 bit: kernels before 5.4 dispatched them to x32's entries
  // from a 64-bit program too (a compat ioctl at 514, past the terminal rows); later kernels have
  // nothing there.
  if (x32) unnamed.push_back({kX32OwnFirst, kX32OwnLast, ENOSYS});
  if (x32_error) unnamed.push_back({static_cast<std::uint32_t>(kX32Bit), 0xffffffffU, *x32_error});
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kNrOffset));
  const std::vector<Stretch> stretches = stretches_of(calls, unnamed, x32_error);
  const std::vector<sock_filter> code = search(stretches, 0, stretches.size());
  program.insert(program.end(), code.begin(), code.end());
}

}  // namespace

std::vector<sock_filter> compile(Arch arch, Groups groups) {
  std::vector<sock_filter> program;
  if (!groups.jobs && !groups.terminals && !groups.sockets && !groups.metadata_and_ipc) return program;
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kArchOffset));
  switch (arch) {
    case Arch::X86_64: {
      // 0 arch; 1 x86-64?; 2 jump to its rows; 3 i386?; 4 kill; then the x86-64 rows, then the
      // i386 rows.
      program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 1));
      const std::size_t to_native = program.size();
      program.push_back(statement(BPF_JMP | BPF_JA, 0));
      program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 1));
      const std::size_t to_i386 = program.size();
      program.push_back(statement(BPF_JMP | BPF_JA, 0));
      program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
      program[to_native].k = static_cast<std::uint32_t>(program.size() - to_native - 1);
      section(program, &Numbers::x86_64, groups, true);
      program[to_i386].k = static_cast<std::uint32_t>(program.size() - to_i386 - 1);
      section(program, &Numbers::i386, groups, false);
      break;
    }
    case Arch::AArch64:
      // 32-bit ARM programs would need a column of their own: killed, as any other architecture.
      program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 1, 0));
      program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
      section(program, &Numbers::aarch64, groups, false);
      break;
  }
  return program;
}

}  // namespace quorvel::platform::seccomp
