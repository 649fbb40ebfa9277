// What the read domain grants, as a table of paths for each kind of domain, and the grants that
// matter most with the real kernel and real programs: links planted below a workspace folder
// into another terminal, shared memory, a mounted disk and git's credential store print nothing;
// a root below a folder the domain runs programs from is read, never run; a home folder reached
// through a link keeps ~/.local/bin from running while a Homebrew-shaped tool on PATH runs.
// Every fixture lies below test::outside_domains(), never under /tmp, which a developer run
// may change.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "platform/containment.hpp"
#include "support/recording_approver.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/kernel_domain.hpp"
#include "tools/process/run.hpp"

namespace quorvel::tools::process {
namespace {

namespace fs = std::filesystem;

// What a domain's rules let a program do with one path, as Landlock reads them: a rule covers
// its path and everything below it.
enum Right : unsigned { kNone = 0, kRead = 1, kRun = 2, kChange = 4 };

unsigned rights_of(const platform::ContainmentRules& rules, const fs::path& path) {
  auto covered = [&](const std::vector<platform::HeldPlace>& grants) {
    return std::any_of(grants.begin(), grants.end(), [&](const platform::HeldPlace& place) {
      const fs::path& grant = place.path();
      auto [grant_end, path_at] = std::mismatch(grant.begin(), grant.end(), path.begin(), path.end());
      return grant_end == grant.end();
    });
  };
  unsigned rights = kNone;
  if (!rules.limit_reading || covered(rules.read)) rights |= kRead;
  if (!rules.limit_execution || covered(rules.execute)) rights |= kRead | kRun;
  if (!rules.limit_reading && !rules.limit_execution) rights |= kRun;
  if (covered(rules.write)) rights |= kRead | kChange;
  if (covered(rules.devices)) rights |= kRead | kChange;
  return rights;
}

using test::ScopedVariable;

// A program that says it ran, then shows the file it was given (as a diff driver is given one).
void make_program(const fs::path& path, const std::string& says) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\necho '" << says << "'\n[ $# -eq 0 ] || cat \"$1\"\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// The grants of each kind of domain for one fixture: a home folder reached through a link, a
// workspace with a bin folder on PATH, per-user tool homes (some on PATH, one not) and, as root,
// a second root below /opt.
TEST(ReadDomainGrants, EachKindOfDomain) {
  const test::TempDir base(test::outside_domains());
  const fs::path real_home = base.dir("real-home");
  const fs::path home = base / "home";
  fs::create_directory_symlink(real_home, home);
  for (const char* tool_home : {".rustup", ".pyenv/shims", ".nvm", ".linuxbrew/bin", ".cargo/bin"}) {
    fs::create_directories(real_home / tool_home);
  }
  // A domain grants what exists: git's files, the caches.
  for (const char* file : {".gitconfig", ".config/git/config", ".config/git/ignore", ".config/git/attributes",
                           ".config/git/credentials", ".git-credentials", "notes.txt"}) {
    base.file(fmt::format("real-home/{}", file), "");
  }
  for (const char* cache : {".cache/tool", ".cargo/registry"}) fs::create_directories(real_home / cache);
  // What the system has of the /run entries is read.
  auto present = [](const char* path) { return fs::exists(path) ? kRead : kNone; };
  const fs::path root = base.dir("work");
  std::optional<test::TempDir> opt;
  if (::access("/opt", W_OK) == 0) opt.emplace("/opt");
  std::vector<fs::path> roots = {root};
  if (opt) roots.push_back(opt->dir("x/work"));

  platform::Environment environment;
  environment.set("HOME", home.native());
  // Folders on PATH written through the home's link and resolved, in and beside credential
  // folders, the home folder itself and the workspace.
  environment.set("PATH", "/usr/bin:/bin:" + (home / ".cargo/bin").native() + ":" + (home / ".local/bin").native() +
                              ":" + (real_home / ".local/bin").native() + ":" + (real_home / ".local").native() + ":" +
                              real_home.native() + ":" + (home / ".pyenv/shims").native() + ":" +
                              (real_home / ".linuxbrew/bin").native() + ":" + (root / "bin").native() + ":relative");

  struct Row {
    DomainKind kind;
    fs::path path;
    unsigned rights;
    const char* reason;
  };
  using enum DomainKind;
  std::vector<Row> rows = {
      {Read, root / "src/main.c", kRead, "the workspace is read"},
      {Read, root / "bin/tool", kRead, "a PATH folder in the workspace runs nothing"},
      {Read, "/usr/bin/grep", kRead | kRun, "system programs run"},
      {Read, "/etc/passwd", kRead | kRun, "system configuration is read"},
      {Read, "/dev/null", kRead | kChange, "the empty input and discarded output"},
      {Read, "/dev/tty", kRead | kChange, "the process's own terminal"},
      {Read, "/dev/ptmx", kRead | kChange, "a new terminal pair for a session program"},
      {Read, "/dev/urandom", kRead, "random bytes are read, not written"},
      {Read, "/dev/pts/0", kNone, "another terminal: a line typed there"},
      {Read, "/dev/shm/file", kNone, "other programs' shared memory"},
      {Read, "/dev/input/event0", kNone, "an input device"},
      {Read, "/dev/video0", kNone, "a camera"},
      {Read, "/dev/snd/pcmC0D0c", kNone, "a microphone"},
      {Read, "/dev/sda", kNone, "a disk"},
      {Read, "/run/utmp", present("/run/utmp"), "who is logged in, where it is kept"},
      {Read, "/run/systemd/resolve/stub-resolv.conf", present("/run/systemd/resolve/stub-resolv.conf"),
       "name lookup, where systemd-resolved runs"},
      {Read, "/run/user/0/keyring/control", kNone, "every user's sessions, keyrings and buses"},
      {Read, "/run/media/u/USB/file", kNone, "a mounted disk"},
      {Read, "/run/mount/utab", kNone, "the mount table's private notes"},
      {Read, real_home / ".gitconfig", kRead, "git's configuration"},
      {Read, real_home / ".config/git/config", kRead, "git's configuration in the XDG folder"},
      {Read, real_home / ".config/git/ignore", kRead, "git's global ignore patterns"},
      {Read, real_home / ".config/git/attributes", kRead, "git's global attributes"},
      {Read, real_home / ".config/git/credentials", kNone, "git credential-store's passwords"},
      {Read, real_home / ".git-credentials", kNone, "git credential-store's passwords at the old place"},
      {Read, real_home / "notes.txt", kNone, "the home folder as a whole"},
      {Read, real_home / ".cargo/bin/cargo", kRead | kRun, "a PATH folder through the home's link runs"},
      {Read, real_home / ".cargo/credentials.toml", kNone, "cargo's registry token"},
      {Read, real_home / ".rustup/toolchains/stable/bin/cargo", kRead | kRun,
       "rustup's toolchains: ~/.cargo/bin is on PATH"},
      {Read, real_home / ".local/bin/tool", kNone, "~/.local/bin, written through the link or resolved, runs nothing"},
      {Read, real_home / ".local/share/keyrings/login.keyring", kNone,
       "a PATH folder that holds the keyring runs nothing"},
      {Read, real_home / ".pyenv/versions/3.12/bin/python", kRead | kRun, "pyenv's versions: its shims are on PATH"},
      {Read, real_home / ".linuxbrew/Cellar/tree/2.1.0/bin/tree", kRead | kRun,
       "Homebrew's Cellar: its bin is on PATH"},
      {Read, real_home / ".nvm/versions/node/v20/bin/node", kNone, "nvm is installed but not on PATH"},
      {ReadAnywhere, real_home / ".ssh/id_ed25519", kRead | kRun, "an approved read: reading and running not limited"},
      {ReadAnywhere, root / "src/main.c", kRead | kRun, "an approved read changes nothing"},
      {ReadAnywhere, "/dev/null", kRead | kRun | kChange, "the devices stay writable"},
      {Write, root / "src/main.c", kRead | kRun | kChange, "developer changes the workspace"},
      {Write, "/tmp/x", kRead | kRun | kChange, "test suites write /tmp by name"},
      {Write, "/dev/shm/lock", kRead | kRun | kChange, "Python's multiprocessing locks"},
      {Write, "/dev/pts/0", kRead | kRun | kChange, "terminals a shell opens again"},
      {Write, real_home / ".cache/tool/x", kRead | kRun | kChange, "the user's cache"},
      {Write, real_home / ".cargo/registry/index", kRead | kRun | kChange, "cargo's download cache"},
      {Write, real_home / ".ssh/authorized_keys", kRead | kRun, "a credential folder is never changed"},
  };
  if (opt) {
    rows.push_back({Read, opt->path() / "x/work/tool", kRead, "a root below /opt is read, never run"});
    rows.push_back({Read, opt->path() / "x/other/tool", kRead | kRun, "/opt's other entries still run"});
    rows.push_back({Read, opt->path() / "y/tool", kRead | kRun, "/opt's other entries still run"});
    fs::create_directories(opt->path() / "x/other");
    fs::create_directories(opt->path() / "y");
  }
  for (DomainKind kind : {Read, ReadAnywhere, Write}) {
    const auto rules = containment_for(kind, hold_roots(roots), environment);
    ASSERT_TRUE(rules);
    for (const Row& row : rows) {
      if (row.kind != kind) continue;
      EXPECT_EQ(rights_of(*rules, row.path), row.rights) << row.path << ": " << row.reason;
    }
  }
}

class ReadDomainKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::probe_kernel_layers().landlock_abi < 3 || !platform::probe_kernel_layers().seccomp) {
      GTEST_SKIP() << "needs Landlock ABI 3 and seccomp";
    }
    base_.emplace(test::outside_domains());
    home_ = base_->dir("home");
    root_ = base_->dir("work");
    base_->file("work/in.txt", "inside line\n");
    variables_.emplace_back(std::make_unique<ScopedVariable>("HOME", home_.native()));
    variables_.emplace_back(std::make_unique<ScopedVariable>("XDG_CONFIG_HOME", (home_ / ".config").native()));
  }

  ToolCallResult run(const std::string& command, std::vector<fs::path> roots,
                     PermissionProfile profile = PermissionProfile::ReadOnly) {
    const auto context = test::make_tool_context(profile, std::move(roots));
    return runtime_.block_on(shell_run_call(context, {{"command", command}, {"timeout_secs", 20}}));
  }
  static std::string text(const ToolCallResult& result) {
    return result ? result->text : "error: " + result.error().text();
  }

  std::optional<test::TempDir> base_;
  fs::path home_;
  fs::path root_;
  std::vector<std::unique_ptr<ScopedVariable>> variables_;
  common::Runtime runtime_{2};
};

// grep -R -D read follows every link below the workspace and reads devices as files: what it
// finds behind each link is never printed, because it cannot open it.
TEST_F(ReadDomainKernel, LinksBelowTheWorkspacePrintNothing) {
  // Another terminal, with a line typed into it that nobody has read yet.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  char terminal[128];
  ASSERT_EQ(::ptsname_r(master, terminal, sizeof terminal), 0);
  const int slave = ::open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  const std::string typed = "HIDDEN typed line\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  pollfd waiting{slave, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "the typed line is not waiting on " << terminal;

  // Other programs' shared memory.
  const fs::path shared = fs::path("/dev/shm") / ("quorvel-test-" + std::to_string(::getpid()));
  const bool made_shared = static_cast<bool>(std::ofstream(shared) << "HIDDEN shared memory\n");
  // A mounted disk where the desktop mounts them (only root can make a folder there).
  std::optional<test::TempDir> media;
  bool made_media = false;
  if (::geteuid() == 0) {
    made_media = !fs::exists("/run/media");
    fs::create_directories("/run/media");
    media.emplace("/run/media");
    media->file("USB/notes.txt", "HIDDEN usb stick\n");
  }
  // git credential-store's file in the XDG folder, beside git's configuration, which stays read.
  base_->file("home/.config/git/credentials", "https://u:HIDDEN-password@example.com\n");
  base_->file("home/.config/git/config", "[core]\n\tquotePath = false\n");

  const fs::path links = base_->dir("work/links");
  fs::create_symlink(terminal, links / "terminal");
  fs::create_symlink(shared, links / "shared");
  if (media) fs::create_directory_symlink(media->path(), links / "media");
  fs::create_symlink(home_ / ".config/git/credentials", links / "credentials");
  fs::create_symlink(home_ / ".config/git/config", links / "config");
  fs::create_symlink("../in.txt", links / "inside");

  const auto result = run("grep -R -D read -e HIDDEN -e inside -e quotePath links", {root_});
  const std::string shown = text(result);
  ::close(slave);
  ::close(master);
  fs::remove(shared);
  media.reset();
  if (made_media) fs::remove("/run/media");

  ASSERT_TRUE(result) << shown;
  EXPECT_EQ(shown.find("HIDDEN"), std::string::npos) << shown;
  // grep did reach each link, and the kernel refused it; what the domain grants was found.
  std::vector<std::string> refused = {"terminal", "credentials"};
  if (made_shared) refused.emplace_back("shared");
  if (::geteuid() == 0) refused.emplace_back("media");
  for (const std::string& name : refused) {
    EXPECT_NE(shown.find("links/" + name + ": Permission denied"), std::string::npos) << name << "\n" << shown;
  }
  EXPECT_NE(shown.find("links/inside:inside line"), std::string::npos) << shown;
  EXPECT_NE(shown.find("quotePath = false"), std::string::npos) << shown;
}

// A root below /opt, which the domain runs programs from: git runs the programs the user's own
// configuration names (a diff driver, unasked), here the workspace's ./tool and its hook, which
// the kernel refuses to run. Without a domain (full access) both run, so the row is not empty.
TEST_F(ReadDomainKernel, ARootBelowAGrantedFolderRunsNothing) {
  if (::access("/opt", W_OK) != 0) GTEST_SKIP() << "cannot make a folder under /opt";
  const test::TempDir opt("/opt");
  const fs::path root = opt.dir("x/work");
  make_program(root / "tool", "tool ran");
  ASSERT_EQ(std::system(("git init -q '" + root.native() + "'").c_str()), 0);
  make_program(root / ".git/hooks/pre-commit", "hook ran");
  opt.file("x/work/a.txt", "one\n");
  opt.file("x/work/b.txt", "one\n");
  ASSERT_EQ(std::system(("cd '" + root.native() + "' && git add a.txt b.txt && git -c user.name=t -c user.email=t@t " +
                         "commit -qm one --no-verify && echo two >> a.txt && echo two >> b.txt")
                            .c_str()),
            0);
  opt.file("x/work/.git/info/attributes", "a.txt diff=tool\nb.txt diff=hook\n");
  base_->file("home/.gitconfig",
              "[diff \"tool\"]\n\ttextconv = ./tool\n[diff \"hook\"]\n\ttextconv = .git/hooks/pre-commit\n");

  const std::string line = "git diff; echo end";
  const std::string contained = text(run(line, {root}));
  EXPECT_NE(contained.find("end"), std::string::npos) << contained;
  EXPECT_EQ(contained.find("tool ran"), std::string::npos) << contained;
  EXPECT_EQ(contained.find("hook ran"), std::string::npos) << contained;
  EXPECT_NE(contained.find("Permission denied"), std::string::npos) << contained;
  const std::string free = text(run(line, {root}, PermissionProfile::FullAccess));
  EXPECT_NE(free.find("tool ran"), std::string::npos) << free;
  EXPECT_NE(free.find("hook ran"), std::string::npos) << free;
}

// A home folder reached through a link (/home -> /var/home), PATH written through it: its
// ~/.local/bin runs nothing (the shell goes on to the next PATH folder), while a tool installed
// Homebrew's way, a link from bin into Cellar, runs.
TEST_F(ReadDomainKernel, PerUserToolsThroughLinks) {
  const fs::path linked_home = base_->path() / "home-link";
  fs::create_directory_symlink(home_, linked_home);
  make_program(home_ / ".local/bin/tree", "local tool ran");
  make_program(home_ / ".linuxbrew/Cellar/tree/2.1.0/bin/tree", "brewed tree ran");
  fs::create_directories(home_ / ".linuxbrew/bin");
  fs::create_symlink("../Cellar/tree/2.1.0/bin/tree", home_ / ".linuxbrew/bin/tree");
  const ScopedVariable home("HOME", linked_home.native());
  const ScopedVariable path("PATH", (linked_home / ".local/bin").native() + ":" +
                                        (linked_home / ".linuxbrew/bin").native() + ":/usr/bin:/bin");
  const std::string shown = text(run("tree", {root_}));
  EXPECT_NE(shown.find("brewed tree ran"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("local tool ran"), std::string::npos) << shown;
}

}  // namespace
}  // namespace quorvel::tools::process
