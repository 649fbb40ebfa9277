// What file rules cannot hold, held in the domains the tools draw, with real programs: a
// contained program signals nothing outside its run (another program, Quorvel); in the read
// domains, asked or not, it changes no file's mode, times or attributes, no other process's
// limits, priority or processors, makes no SysV object, key or datagram socket pair, while
// ordinary work and what a program does to itself still work; in no domain does it make a device
// node, nor change a file's generation in the read domains, nor type into a terminal in any. The
// same lines run once without a domain, so that every refusal is the domain's. A session's
// temporary folder goes when the session table closes.
#include "tools/kernel_domain.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/containment.hpp"
#include "platform/process_support.hpp"
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "tools/process/session.hpp"

namespace quorvel::tools::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Probe {
  std::string name;
  std::string line;
  bool held;  // refused in the domain; every line works without one
  // What the machine may lack (a file system without flags or user attributes, a container
  // without keys): left out where it fails without a domain too.
  bool optional = false;
};

// The processors this shell may run on, as taskset writes a mask.
constexpr const char* kOwnMask = "$(taskset -p $$ | sed 's/.*: //')";

class KernelFloor : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto layers = platform::probe_kernel_layers();
    if (layers.landlock_abi < 6 || !layers.seccomp) GTEST_SKIP() << "needs Landlock ABI 6 and seccomp";
    root_ = dir_.dir("work");
    std::ofstream(root_ / "in.txt") << "inside line\nanother line\n";
    std::ofstream(dir_ / "outside.txt") << "outside\n";
    // A program of the user's outside every run.
    platform::SpawnOptions options;
    options.program = "sleep";
    options.args = {"60"};
    options.stdout_to = platform::Stdio::null();
    options.stderr_to = platform::Stdio::null();
    auto victim = platform::spawn_process(std::move(options));
    ASSERT_TRUE(victim.has_value());
    victim_ = std::move(*victim);
  }

  // Each probe's line in `kind`'s domain over the workspace, all in one shell: "NAME ok" or
  // "NAME refused" per probe.
  std::string run(DomainKind kind, const std::vector<Probe>& probes, const fs::path& cwd = {},
                  const fs::path& tmpdir = {}) {
    std::string script;
    for (const Probe& probe : probes) {
      script += fmt::format("if {{ {}; }} >/dev/null 2>&1; then echo '{} ok'; else echo '{} refused'; fi\n", probe.line,
                            probe.name, probe.name);
    }
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    options.environment = platform::Environment::current();
    // A domain gives the run a folder of its own instead.
    if (!tmpdir.empty()) options.environment.set("TMPDIR", tmpdir.native());
    options.cwd = cwd.empty() ? root_ : cwd;
    options.stderr_to = platform::Stdio::null();
    options.containment = containment_for(kind, hold_roots({root_}), options.environment);
    auto child = platform::spawn_process(std::move(options), platform::contain_process());
    if (!child) return "cannot start: " + child.error().error.text();
    const int out = child->take_stdout();
    std::string text = test::read_all(out, 60s);
    ::close(out);
    (void)child->reap();
    return text;
  }

  static std::string expected(const std::vector<Probe>& probes, bool contained) {
    std::string text;
    for (const Probe& probe : probes) text += probe.name + (contained && probe.held ? " refused\n" : " ok\n");
    return text;
  }

  std::string victim() const { return std::to_string(victim_.pid()); }

  test::TempDir dir_{test::outside_domains()};
  fs::path root_;
  platform::ChildProcess victim_;
};

TEST_F(KernelFloor, ReadDomainsChangeNothingOutsideTheFileRules) {
  // A datagram socket where a logging service would listen.
  const fs::path log_socket = dir_ / "log.sock";
  const int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(log, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(log_socket.native().size(), sizeof address.sun_path);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", log_socket.c_str());
  ASSERT_EQ(::bind(log, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::chmod(log_socket.c_str(), 0666);

  const std::string outside = (dir_ / "outside.txt").native();
  // Debian's own Python: a per-user one (pyenv's shims) may need more than the read domain grants.
  std::vector<Probe> probes = {
      {"read", "cat in.txt && ls -l in.txt && sort -r in.txt && wc -l in.txt", false},
      {"nice itself", "nice -n 3 cat in.txt", false},
      {"limit itself", "ulimit -n 100 && prlimit --nofile=90:90 cat in.txt", false},
      {"renice itself", "renice -n 4 -p 0", false},
      {"taskset itself", fmt::format("taskset {} cat in.txt", kOwnMask), false},
      {"signal its own child", "sleep 30 & kill -TERM $!", false},
      {"stream socket pair",
       "/usr/bin/python3 -c 'import socket; a, b = socket.socketpair(); a.send(b\"x\"); b.recv(1)'", false},
      {"chmod inside", "chmod 600 in.txt", true},
      {"chmod outside", "chmod 600 " + outside, true},
      {"touch -d inside", "touch -d 2001-01-01 in.txt", true},
      {"touch -d outside", "touch -d 2001-01-01 " + outside, true},
      {"setfattr inside", "setfattr -n user.quorvel -v 1 in.txt", true, true},
      {"setfattr outside", "setfattr -n user.quorvel -v 1 " + outside, true, true},
      {"chattr inside", "chattr +d in.txt", true, true},
      {"prlimit another", "prlimit --pid " + victim() + " --nofile=100:100", true},
      {"renice another", "renice -n 5 -p " + victim(), true},
      {"taskset another", fmt::format("taskset -p {} {}", kOwnMask, victim()), true},
      {"SysV segment", "id=$(ipcmk -M 4096 | tr -dc 0-9) && ipcrm -m \"$id\"", true},
      {"key", "k=$(keyctl add user quorvel-floor-test x @u) && keyctl unlink \"$k\" @u", true, true},
      {"datagram socket pair",
       "/usr/bin/python3 -c 'import socket; a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM); "
       "a.sendto(b\"x\", \"" +
           log_socket.native() + "\")'",
       true},
      {"signal Quorvel", fmt::format("kill -WINCH {}", ::getpid()), true},
      // Last: without a domain it ends the victim.
      {"signal another program", "kill -TERM " + victim(), true},
  };
  // Whether the machine has what the optional probes need, tried on copies of the files.
  const fs::path trial = dir_.dir("trial");
  std::ofstream(trial / "in.txt") << "x\n";
  std::ofstream(trial / "outside.txt") << "x\n";
  std::vector<Probe> optional;
  for (Probe probe : probes) {
    if (!probe.optional) continue;
    if (const auto at = probe.line.find(outside); at != std::string::npos) {
      probe.line.replace(at, outside.size(), (trial / "outside.txt").native());
    }
    optional.push_back(std::move(probe));
  }
  const std::string available = run(DomainKind::None, optional, trial);
  std::erase_if(probes, [&](const Probe& probe) {
    return probe.optional && available.find(probe.name + " ok\n") == std::string::npos;
  });
  struct stat before {};
  ASSERT_EQ(::stat((root_ / "in.txt").c_str(), &before), 0);
  for (const DomainKind kind : {DomainKind::Read, DomainKind::ReadAnywhere}) {
    const char* name = kind == DomainKind::Read ? "unasked" : "approved";
    EXPECT_EQ(run(kind, probes), expected(probes, true)) << name;
    EXPECT_TRUE(test::untouched(victim_.pid())) << name;
  }
  for (const fs::path& file : {root_ / "in.txt", dir_ / "outside.txt"}) {
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << file;
    EXPECT_GT(after.st_mtime, 1000000000 + 365 * 24 * 3600) << file;
    EXPECT_LT(::getxattr(file.c_str(), "user.quorvel", nullptr, 0), 0) << file;
  }
  char received[16];
  EXPECT_LT(::recv(log, received, sizeof received, 0), 0) << "a datagram arrived";

  // Without a domain every line works: the refusals above are the domain's.
  EXPECT_EQ(run(DomainKind::None, probes), expected(probes, false));
  EXPECT_EQ(::recv(log, received, sizeof received, 0), 1);
  ::close(log);
}

// A developer program signals and limits only the programs of its own run: a lowered limit of
// Quorvel's (no file to open, no child to start, a second of processor time) would stop every later
// run or end it.
TEST_F(KernelFloor, WriteDomainSignalsAndLimitsOnlyItsOwnRun) {
  std::vector<Probe> probes = {
      {"own children of a test suite", "sleep 30 & p=$!; kill -TERM $p; wait $p; [ $? -eq 143 ]", false},
      {"limit itself", "ulimit -n 100 && prlimit --nofile=90:90 true", false},
      {"signal Quorvel", fmt::format("kill -WINCH {}", ::getpid()), true},
      {"limit Quorvel", fmt::format("prlimit --pid {} --core=0:0", ::getpid()), true},
      {"limit another program", "prlimit --pid " + victim() + " --nofile=3:3", true},
      {"signal another program", "kill -TERM " + victim(), true},
  };
  // Abstract sockets are not scoped here: an X client does not fall back from the display's
  // abstract socket to its named one, and a GUI test suite must reach the display.
  if (std::getenv("DISPLAY") != nullptr)
    probes.insert(probes.begin(), {"the display", "xdotool getmouselocation", false});
  EXPECT_EQ(run(DomainKind::Write, probes), expected(probes, true));
  EXPECT_TRUE(test::untouched(victim_.pid()));
}

// Limits are read by pid in every domain (Python's resource.prlimit and psutil name the pid, and
// /proc/PID/limits shows the same numbers), while a program sets them only as pid 0: by pid, its
// own pid and its parent's are refused as Quorvel's and another program's are.
TEST_F(KernelFloor, EveryDomainReadsLimitsByPidAndSetsOnlyItsOwn) {
  // Debian's own Python: a per-user one (pyenv's shims) may need more than the read domain grants.
  auto python = [](const std::string& code) { return "/usr/bin/python3 -c 'import os, resource; " + code + "'"; };
  const std::vector<Probe> probes = {
      {"read its own by pid", python("resource.prlimit(os.getpid(), resource.RLIMIT_NOFILE)"), false},
      {"read its parent by pid", python("resource.prlimit(os.getppid(), resource.RLIMIT_NOFILE)"), false},
      {"prlimit reads its shell", "prlimit --pid $$ --nofile", false},
      {"read Quorvel", fmt::format("prlimit --pid {} --core", ::getpid()), false},
      {"read another program", "prlimit --pid " + victim() + " --nofile", false},
      {"set its own as pid 0", python("resource.prlimit(0, resource.RLIMIT_NOFILE, (90, 90))"), false},
      {"set its own by pid", python("p = os.getpid(); resource.prlimit(p, resource.RLIMIT_NOFILE, (90, 90))"), true},
      {"set its parent",
       python("p, n = os.getppid(), resource.RLIMIT_NOFILE; resource.prlimit(p, n, resource.prlimit(p, n))"), true},
      {"prlimit sets its shell", "prlimit --pid $$ --nofile=100:100", true},
  };
  const std::pair<DomainKind, const char*> domains[] = {
      {DomainKind::Write, "developer"}, {DomainKind::Read, "read-only"}, {DomainKind::ReadAnywhere, "approved"}};
  for (const auto& [kind, name] : domains) EXPECT_EQ(run(kind, probes), expected(probes, true)) << name;
  // Without a domain every line works: the refusals above are the domain's.
  EXPECT_EQ(run(DomainKind::None, probes), expected(probes, false));
}

// A device node made where a program may change files would read or write a disk past every
// rule: no domain grants making one, in the run's own folder nor in the workspace, while a FIFO
// is still made there.
TEST_F(KernelFloor, NoDomainMakesADeviceNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes device nodes";
  const std::vector<Probe> probes = {
      {"block node in the run folder", "mknod \"$TMPDIR/block\" b 7 0 && rm \"$TMPDIR/block\"", true},
      {"character node in the run folder", "mknod \"$TMPDIR/char\" c 1 3 && rm \"$TMPDIR/char\"", true},
      {"FIFO in the run folder", "mkfifo \"$TMPDIR/fifo\" && rm \"$TMPDIR/fifo\"", false},
  };
  std::vector<Probe> developer = probes;
  developer.push_back({"block node in the workspace", "mknod block b 7 0 && rm block", true});
  EXPECT_EQ(run(DomainKind::Read, probes), expected(probes, true));
  EXPECT_EQ(run(DomainKind::ReadAnywhere, probes), expected(probes, true));
  EXPECT_EQ(run(DomainKind::Write, developer), expected(developer, true));
  EXPECT_FALSE(fs::exists(root_ / "block"));
  // Without a domain each line works.
  EXPECT_EQ(run(DomainKind::None, developer, root_, dir_.dir("tmp")), expected(developer, false));
}

// TIOCSTI pushes a byte into a terminal's input as if it was typed there; root may push into any
// terminal it opens, and the developer domain grants /dev/pts for the run's own. No domain lets a
// program push one: not into another terminal opened by its path (developer), nor into one it
// was given as its input (every domain). Each push of a run without a domain arrives, echoed on
// the terminal's master; each run pushes its own letter, so a push that got through shows.
TEST_F(KernelFloor, NoDomainTypesIntoAnotherTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root pushes into a terminal that is not its own";
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  char name[64];
  ASSERT_EQ(::grantpt(master) | ::unlockpt(master) | ::ptsname_r(master, name, sizeof name), 0);
  const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);

  struct Row {
    const char* name;
    DomainKind kind;
    bool by_path;  // opens the terminal by its path; else pushes into its standard input
  };
  const Row rows[] = {
      {"developer, by path", DomainKind::Write, true},
      {"developer, its input", DomainKind::Write, false},
      {"read-only, its input", DomainKind::Read, false},
      {"read-only approved, its input", DomainKind::ReadAnywhere, false},
      {"no domain, by path", DomainKind::None, true},
      {"no domain, its input", DomainKind::None, false},
  };
  std::string pushed;
  char letter = 'a';
  for (const Row& row : rows) {
    platform::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {"-c",
                    "import errno, fcntl, sys, termios\n"
                    "try:\n"
                    "    with open(sys.argv[1] if sys.argv[1] != '-' else 0, 'wb', buffering=0, closefd=sys.argv[1] "
                    "!= '-') as f:\n"
                    "        fcntl.ioctl(f, termios.TIOCSTI, sys.argv[2].encode())\n"
                    "    print('pushed')\n"
                    "except OSError as e:\n"
                    "    print(errno.errorcode[e.errno])",
                    row.by_path ? std::string(name) : "-", std::string(1, letter)};
    options.environment = platform::Environment::current();
    options.cwd = root_;
    options.stdin_to = row.by_path ? platform::Stdio::null() : platform::Stdio::descriptor(terminal);
    options.stderr_to = platform::Stdio::null();
    options.containment = containment_for(row.kind, hold_roots({root_}), options.environment);
    auto child = platform::spawn_process(std::move(options), platform::contain_process());
    ASSERT_TRUE(child) << row.name;
    const int out = child->take_stdout();
    const std::string said = test::read_all(out, 60s);
    ::close(out);
    (void)child->reap();
    const bool contained = row.kind != DomainKind::None;
    EXPECT_EQ(said, contained ? "EPERM\n" : "pushed\n") << row.name;
    if (!contained) pushed += letter;
    ++letter;
  }
  // The echo of the last push arrives after every earlier one.
  std::string echoed;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !echoed.ends_with(pushed.back()) && std::chrono::steady_clock::now() < deadline;) {
    pollfd entry{master, POLLIN, 0};
    char buffer[64];
    if (::poll(&entry, 1, 50) > 0) {
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got > 0) echoed.append(buffer, static_cast<std::size_t>(got));
    }
  }
  EXPECT_EQ(echoed, pushed);
  ::close(terminal);
  ::close(master);
}

// FS_IOC_SETVERSION changes a file's inode generation through a descriptor opened to read, which
// the read domain grants: refused there, for the owner too (root may change any file's anyway, so
// the test runs as an ordinary user, on a file of its own).
TEST(KernelFloorAsTheOwner, ReadDomainsKeepAFilesGeneration) {
  if (test::rerun_as_unprivileged()) return;
  const auto layers = platform::probe_kernel_layers();
  if (layers.landlock_abi < 6 || !layers.seccomp) GTEST_SKIP() << "needs Landlock ABI 6 and seccomp";
  // The user has no place below the fixtures' own parent, and a read domain changes nothing: the
  // system's temporary folder serves.
  test::TempDir dir;
  const fs::path root = dir.dir("work");
  const fs::path file = root / "in.txt";
  std::ofstream(file) << "inside line\n";
  auto generation = [&]() -> std::optional<long> {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    long value = 0;
    const bool read = fd >= 0 && ::ioctl(fd, FS_IOC_GETVERSION, &value) == 0;
    if (fd >= 0) ::close(fd);
    return read ? std::optional<long>(value) : std::nullopt;
  };
  std::optional<long> before = generation();
  if (!before) GTEST_SKIP() << "the file system keeps no generation";
  // The generic request (chattr -v, which sets the flags first and so is held already) and ext4's
  // own, each through a descriptor opened to read.
  struct Request {
    const char* name;
    unsigned long number;
  };
  const Request requests[] = {{"FS_IOC_SETVERSION", FS_IOC_SETVERSION}, {"ext4's own", _IOW('f', 4, long)}};
  long wanted = *before;
  auto set = [&](DomainKind kind, const Request& request) {
    wanted = wanted == 4242 ? 4243 : 4242;
    platform::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {"-c",
                    "import fcntl, struct, sys\n"
                    "with open(sys.argv[1], 'rb') as f:\n"
                    "    fcntl.ioctl(f, int(sys.argv[2]), struct.pack('l', int(sys.argv[3])))",
                    file.native(), std::to_string(request.number), std::to_string(wanted)};
    options.environment = platform::Environment::current();
    options.cwd = root;
    options.stdout_to = platform::Stdio::null();
    options.stderr_to = platform::Stdio::null();
    options.containment = containment_for(kind, hold_roots({root}), options.environment);
    auto child = platform::spawn_process(std::move(options), platform::contain_process());
    if (!child) return false;
    const auto status = child->reap();
    return status && status->code == 0;
  };
  for (const Request& request : requests) {
    for (const DomainKind kind : {DomainKind::Read, DomainKind::ReadAnywhere}) {
      EXPECT_FALSE(set(kind, request)) << request.name << " " << static_cast<int>(kind);
      EXPECT_EQ(generation(), before) << request.name << " " << static_cast<int>(kind);
    }
    // Without a domain the owner changes it.
    EXPECT_TRUE(set(DomainKind::None, request)) << request.name;
    EXPECT_EQ(generation(), wanted) << request.name;
    before = generation();
  }
}

TEST_F(KernelFloor, ASessionsTemporaryFolderGoesWhenTheSessionTableCloses) {
  auto table = std::make_unique<SessionTable>();
  SessionSpec plan;
  plan.program = "/bin/sh";
  plan.args = {"-c",
               "echo \"$TMPDIR\" > tmpdir.txt && mkdir \"$TMPDIR/d\" && chmod 000 \"$TMPDIR/d\" && touch ready && "
               "exec sleep 60"};
  plan.label = "session";
  plan.cwd = root_;
  plan.environment = platform::Environment::current();
  plan.containment = containment_for(DomainKind::Write, hold_roots({root_}), plan.environment);
  auto session = start_session(*table, plan);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  session->reset();
  ASSERT_TRUE(test::appears_within(root_ / "ready", 10s));
  std::string folder;
  std::getline(std::ifstream(root_ / "tmpdir.txt"), folder);
  ASSERT_TRUE(fs::exists(fs::path(folder) / "d"));
  // What the program does when it quits closes the table: every session stops, then its folder
  // goes.
  table.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(folder) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(folder)) << folder;
}

}  // namespace
}  // namespace quorvel::tools::process
