// A domain grants the folders that were checked, with real programs and the kernel: a program of
// a developer run that swaps a cache, the XDG cache or a root for a link to the home folder gains
// nothing in a later domain, however it races the preparation; the `~/go` root's module cache
// made a link to ~/.ssh grants nothing there; a root replaced by a link to the home folder grants
// the folder that was checked while the gate asks about the path; the user's own links still
// lead to their caches; and a missing cache is made only for a tool on PATH (ccache's older place
// never, a tool installed after a run at the next), so a ccache build keeps hitting in
// ~/.cache/ccache. The same lines without a domain
// show each effect. Every fixture lies below test::outside_domains().
#include "tools/kernel_domain.hpp"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "platform/containment.hpp"
#include "platform/find_in_path.hpp"
#include "platform/process_support.hpp"
#include "platform/spawn.hpp"
#include "support/recording_approver.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/process/run.hpp"
#include "tools/process/shells.hpp"

namespace quorvel::tools::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::ScopedVariable;

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The names in `folder`.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().native());
  return names;
}

// A fake home folder and a folder of stand-ins for the tools whose caches a domain may make.
class HeldGrants : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto layers = platform::probe_kernel_layers();
    if (layers.landlock_abi < 3 || !layers.seccomp) GTEST_SKIP() << "needs Landlock ABI 3 and seccomp";
    home_ = dir_.dir("home");
    variables_.emplace_back(std::make_unique<ScopedVariable>("HOME", home_.native()));
    variables_.emplace_back(std::make_unique<ScopedVariable>("XDG_CACHE_HOME", std::nullopt));
    variables_.emplace_back(std::make_unique<ScopedVariable>("XDG_CONFIG_HOME", (home_ / ".config").native()));
    variables_.emplace_back(std::make_unique<ScopedVariable>("CCACHE_DIR", std::nullopt));
  }

  // The variables go back in the reverse order they were set, so a variable set twice ends as it was.
  // The shell shell_run found may lie in this test's tools folder, which goes with the test: the
  // next test looks its own up.
  void TearDown() override {
    while (!variables_.empty()) variables_.pop_back();
    forget_located_shells();
  }

  // Puts stand-ins for `programs` in a new tools folder, which it gives; PATH is that folder, then
  // `rest`.
  fs::path tools_on_path(const std::vector<std::string>& programs, const std::string& rest = "/usr/bin:/bin") {
    const fs::path tools = dir_.dir(fmt::format("tools-{}", variables_.size()));
    for (const std::string& program : programs) {
      write(tools / program, "#!/bin/sh\n");
      fs::permissions(tools / program, fs::perms::owner_all);
    }
    // shell_run looks its shell up on PATH, once per process: a PATH of the tools alone still
    // finds one, whichever test runs first.
    if (rest.empty()) fs::create_symlink("/bin/sh", tools / "sh");
    variables_.emplace_back(
        std::make_unique<ScopedVariable>("PATH", rest.empty() ? tools.native() : tools.native() + ":" + rest));
    return tools;
  }

  // `command` through shell_run in `profile`, in `cwd`, with the workspace `roots`.
  ToolCallResult run(const std::string& command, PermissionProfile profile, const std::vector<fs::path>& roots,
                     const fs::path& cwd, std::shared_ptr<test::RecordingApprover> approver = nullptr) {
    if (!approver) approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Unavailable);
    auto context = test::make_tool_context(profile, roots, approver);
    return runtime_.block_on(shell_run_call(context, {{"command", command}, {"cwd", cwd.native()}}));
  }

  static std::string text(const ToolCallResult& result) {
    return result ? result->text : "error: " + result.error().text();
  }

  test::TempDir dir_{test::outside_domains()};
  fs::path home_;
  std::vector<std::unique_ptr<ScopedVariable>> variables_;
  common::Runtime runtime_;
};

TEST_F(HeldGrants, AModuleCacheSwappedForALinkInTheGoRootGrantsNothing) {
  tools_on_path({"go"});
  struct Row {
    PermissionProfile profile;
    bool appended;
  };
  // Full access has no domain: the same lines append the key there.
  for (const Row& row : {Row{PermissionProfile::FullAccess, true}, Row{PermissionProfile::Developer, false}}) {
    SCOPED_TRACE(static_cast<int>(row.profile));
    fs::remove_all(home_);
    const fs::path go = dir_.dir("home/go/pkg/mod");
    const fs::path root = home_ / "go";
    dir_.file("home/.ssh/authorized_keys", "ssh-ed25519 AAAA mine\n");
    write(root / "Makefile",
          "swap:\n\trm -rf pkg/mod && ln -s $(HOME)/.ssh pkg/mod\n"
          "keys:\n\techo ssh-ed25519 BBBB theirs >> $(HOME)/.ssh/authorized_keys\n");
    ASSERT_TRUE(text(run("make swap", row.profile, {root}, root)).starts_with("Exit code 0"));
    run("make keys", row.profile, {root}, root);
    EXPECT_EQ(read(home_ / ".ssh/authorized_keys") != "ssh-ed25519 AAAA mine\n", row.appended);
  }
}

TEST_F(HeldGrants, ALinkOnTheWayToAMissingCacheMakesNothingWhereItLeads) {
  tools_on_path({"go"});
  const fs::path root = dir_.dir("home/go/pkg");
  const fs::path elsewhere = dir_.dir("elsewhere");
  write(home_ / "go/Makefile", fmt::format("relink:\n\trm -rf pkg && ln -s {} pkg\n", elsewhere.native()));
  const fs::path go = home_ / "go";
  ASSERT_TRUE(text(run("make relink", PermissionProfile::Developer, {go}, go)).starts_with("Exit code 0"));
  ASSERT_TRUE(fs::is_symlink(go / "pkg"));
  EXPECT_TRUE(text(run("echo next", PermissionProfile::Developer, {go}, go)).starts_with("Exit code 0"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Without the link the cache is made where it belongs.
  fs::remove(go / "pkg");
  EXPECT_TRUE(text(run("echo next", PermissionProfile::Developer, {go}, go)).starts_with("Exit code 0"));
  EXPECT_TRUE(fs::is_directory(go / "pkg/mod"));
}

TEST_F(HeldGrants, ARootReplacedByALinkGrantsNothingThroughItAndIsAskedAbout) {
  tools_on_path({});
  const fs::path work = dir_.dir("work");
  // The second root lies in the XDG cache, which every write domain may change.
  const fs::path cache = dir_.dir("cache");
  variables_.emplace_back(std::make_unique<ScopedVariable>("XDG_CACHE_HOME", cache.native()));
  const fs::path other = dir_.dir("cache/other");
  write(work / "Makefile", fmt::format("plant:\n\techo planted > {}/planted.txt\n", other.native()));
  const std::vector<fs::path> roots = {work, other};
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Unavailable);
  EXPECT_TRUE(text(run("echo in", PermissionProfile::Developer, roots, other, approver)).starts_with("Exit code 0"));
  EXPECT_TRUE(approver->requests().empty());

  // A program moves the root away and puts a link to the home folder at its path.
  fs::rename(other, cache / "moved");
  fs::create_directory_symlink(home_, other);
  for (PermissionProfile profile : {PermissionProfile::Developer, PermissionProfile::FullAccess}) {
    SCOPED_TRACE(static_cast<int>(profile));
    const std::string ran = text(run("make plant", profile, roots, work));
    EXPECT_TRUE(ran.starts_with("Exit code")) << ran;
    // Full access has no domain: there the line writes in the home folder.
    EXPECT_EQ(fs::exists(home_ / "planted.txt"), profile == PermissionProfile::FullAccess) << ran;
  }
  // The gate goes on reading the path as it leads now: outside, so it asks.
  run("echo in", PermissionProfile::Developer, roots, other, approver);
  EXPECT_EQ(approver->requests().size(), 1u);
}

TEST_F(HeldGrants, TheUsersOwnLinkToACacheStillLeadsThere) {
  tools_on_path({"cargo"});
  const fs::path work = dir_.dir("work");
  const fs::path cargo = dir_.dir("data/cargo");
  fs::create_directory_symlink(cargo, home_ / ".cargo");
  write(work / "Makefile", "fetch:\n\tmkdir -p $(HOME)/.cargo/registry/index && echo crate > "
                           "$(HOME)/.cargo/registry/index/crate\n");
  const std::string ran = text(run("make fetch", PermissionProfile::Developer, {work}, work));
  EXPECT_TRUE(ran.starts_with("Exit code 0")) << ran;
  EXPECT_EQ(read(cargo / "registry/index/crate"), "crate\n");
}

TEST_F(HeldGrants, AFirstCargoDownloadThroughTheUsersLinkWorks) {
  // The real cargo, where it is installed and can reach its registry (no network: skipped).
  if (!platform::find_in_path("cargo")) GTEST_SKIP() << "no cargo";
  const fs::path work = dir_.dir("work");
  write(work / "Cargo.toml", "[package]\nname = \"w\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                             "[dependencies]\nitoa = \"1\"\n");
  dir_.file("work/src/lib.rs", "");
  // A rustup proxy finds its toolchains in the home folder the test replaced: the user's own.
  std::optional<ScopedVariable> rustup;
  const passwd* user = ::getpwuid(::getuid());
  if (!std::getenv("RUSTUP_HOME") && user != nullptr && fs::is_directory(fs::path(user->pw_dir) / ".rustup")) {
    rustup.emplace("RUSTUP_HOME", (fs::path(user->pw_dir) / ".rustup").native());
  }
  // Without a network cargo says so at once.
  const ScopedVariable retries("CARGO_NET_RETRY", "0");
  const fs::path cargo = dir_.dir("data/cargo");
  fs::create_directory_symlink(cargo, home_ / ".cargo");
  const std::string reference = text(run("cargo fetch", PermissionProfile::FullAccess, {work}, work));
  if (!reference.starts_with("Exit code 0")) GTEST_SKIP() << "cargo cannot fetch here: " << reference.substr(0, 300);
  fs::remove_all(cargo / "registry");
  fs::remove(work / "Cargo.lock");
  const std::string ran = text(run("cargo fetch", PermissionProfile::Developer, {work}, work));
  EXPECT_TRUE(ran.starts_with("Exit code 0")) << ran;
  EXPECT_TRUE(fs::is_directory(cargo / "registry/cache"));
}

// The same without a network: a git dependency from a folder of this machine, fetched by a real
// cargo into ~/.cargo/git through the user's link (skipped without a Rust toolchain).
TEST_F(HeldGrants, AFirstCargoGitDependencyThroughTheUsersLinkWorks) {
  // A toolchain's own cargo and rustc: the rustup proxies would look in the replaced home folder.
  std::optional<fs::path> bin;
  if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
    std::error_code error;
    for (fs::directory_iterator entry(fs::path(user->pw_dir) / ".rustup/toolchains", error), end;
         !error && entry != end && !bin; entry.increment(error)) {
      if (fs::exists(entry->path() / "bin/cargo") && fs::exists(entry->path() / "bin/rustc")) bin = entry->path() / "bin";
    }
  }
  if (!bin) GTEST_SKIP() << "needs a cargo toolchain";
  variables_.emplace_back(std::make_unique<ScopedVariable>("PATH", bin->native() + ":/usr/bin:/bin"));
  const fs::path dependency = dir_.dir("dependency");
  write(dependency / "Cargo.toml", "[package]\nname = \"dependency\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  dir_.file("dependency/src/lib.rs", "pub fn answer() -> u32 { 42 }\n");
  ASSERT_EQ(std::system(("cd '" + dependency.native() + "' && git init -q && git add . && git commit -qm d").c_str()), 0);
  const fs::path work = dir_.dir("work");
  write(work / "Cargo.toml", "[package]\nname = \"work\"\nversion = \"0.1.0\"\nedition = \"2021\"\n[dependencies]\n"
                             "dependency = { git = \"file://" + dependency.native() + "\" }\n");
  dir_.file("work/src/main.rs", "fn main() { println!(\"answer {}\", dependency::answer()); }\n");
  const fs::path cargo = dir_.dir("data/cargo");
  fs::create_directory_symlink(cargo, home_ / ".cargo");
  const std::string ran = text(run("cargo run -q", PermissionProfile::Developer, {work}, work));
  EXPECT_NE(ran.find("answer 42"), std::string::npos) << ran;
  EXPECT_TRUE(fs::is_directory(cargo / "git/db")) << ran;
  EXPECT_TRUE(fs::is_symlink(home_ / ".cargo"));
}

TEST_F(HeldGrants, AMissingCacheIsMadeOnlyForAToolOnPath) {
  const fs::path work = dir_.dir("work");
  tools_on_path({}, "");
  ASSERT_TRUE(text(run("echo hi", PermissionProfile::Developer, {work}, work)).starts_with("Exit code 0"));
  // The XDG cache is every program's; no tool's cache is made, nor ccache's older place.
  EXPECT_EQ(names_in(home_), (std::set<std::string>{".cache"}));
  // Another PATH is looked up afresh.
  tools_on_path({"npm", "go"}, "");
  ASSERT_TRUE(text(run("echo hi", PermissionProfile::Developer, {work}, work)).starts_with("Exit code 0"));
  EXPECT_EQ(names_in(home_), (std::set<std::string>{".cache", ".npm", "go"}));
  EXPECT_TRUE(fs::is_directory(home_ / "go/pkg/mod"));
}

// A tool installed after a run, with PATH unchanged, gets its cache made at the next run, however
// it came: put in a PATH folder, or in one that was missing at the first run; made runnable where
// it lay, or the target of a link in a PATH folder made elsewhere (neither changes the folder's
// time); or put in within the timer tick of the first run's look, on a file system whose folder
// times are coarse (the folder's time reads the same before and after). The PATH folder's time lies
// an hour back at the first run, as an old folder's does, except in the last row: there it is a
// minute ahead (never older than the look, however slow the machine) and put back after the
// install, as a coarse clock would leave it.
TEST_F(HeldGrants, AToolPutOnPathAfterARunGetsItsCacheAtTheNext) {
  enum class Install { PutIn, PutInAFolderMadeLater, MadeRunnable, LinkTargetMade, PutInWithinTheTick };
  struct Row {
    const char* name;
    Install install;
  };
  const Row rows[] = {
      {"put in a PATH folder", Install::PutIn},
      {"put in a PATH folder made later", Install::PutInAFolderMadeLater},
      {"made runnable in a PATH folder (chmod +x)", Install::MadeRunnable},
      {"the target of a dangling link in a PATH folder made", Install::LinkTargetMade},
      {"put in a PATH folder within the tick of the first look", Install::PutInWithinTheTick},
  };
  const fs::path work = dir_.dir("work");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_);
    fs::create_directory(home_);
    const fs::path tools = tools_on_path({}, "");
    const std::string n = std::to_string(variables_.size());
    const fs::path later = dir_ / ("later-" + n);
    const fs::path target = dir_ / ("target-" + n) / "bin/go";
    switch (row.install) {
      case Install::PutInAFolderMadeLater:
        variables_.emplace_back(std::make_unique<ScopedVariable>("PATH", tools.native() + ":" + later.native()));
        break;
      case Install::MadeRunnable:
        write(tools / "go", "#!/bin/sh\n");
        fs::permissions(tools / "go", fs::perms::owner_read | fs::perms::owner_write);
        break;
      case Install::LinkTargetMade: fs::create_symlink(fs::relative(target, tools), tools / "go"); break;
      default: break;
    }
    const auto modified = fs::file_time_type::clock::now() + (row.install == Install::PutInWithinTheTick ? 1min : -1h);
    fs::last_write_time(tools, modified);
    const std::string first = text(run("echo hi", PermissionProfile::Developer, {work}, work));
    ASSERT_TRUE(first.starts_with("Exit code 0")) << first;
    EXPECT_EQ(names_in(home_), (std::set<std::string>{".cache"}));

    auto put = [](const fs::path& program) {
      write(program, "#!/bin/sh\n");
      fs::permissions(program, fs::perms::owner_all);
    };
    switch (row.install) {
      case Install::PutIn: put(tools / "go"); break;
      case Install::PutInAFolderMadeLater: put(dir_.dir(later.filename().native()) / "go"); break;
      case Install::MadeRunnable: fs::permissions(tools / "go", fs::perms::owner_all); break;
      case Install::LinkTargetMade:
        fs::create_directories(target.parent_path());
        put(target);
        break;
      case Install::PutInWithinTheTick:
        put(tools / "go");
        fs::last_write_time(tools, modified);
        break;
    }
    ASSERT_TRUE(text(run("echo hi", PermissionProfile::Developer, {work}, work)).starts_with("Exit code 0"));
    EXPECT_TRUE(fs::is_directory(home_ / "go/pkg/mod"));
  }
}

TEST_F(HeldGrants, ACcacheBuildHitsInTheXdgCache) {
  if (!platform::find_in_path("ccache") || !platform::find_in_path("cc")) GTEST_SKIP() << "no ccache";
  tools_on_path({});
  const fs::path work = dir_.dir("work");
  write(work / "a.c", "int answer(void) { return 42; }\n");
  write(work / "Makefile", "build:\n\tccache cc -c a.c -o a.o\nclean:\n\trm -f a.o\n");
  for (const char* line : {"make build", "make clean", "make build"}) {
    const std::string ran = text(run(line, PermissionProfile::Developer, {work}, work));
    ASSERT_TRUE(ran.starts_with("Exit code 0")) << line << ": " << ran;
  }
  EXPECT_FALSE(fs::exists(home_ / ".ccache"));
  const std::string stats = fmt::format("CCACHE_DIR='{}' ccache --print-stats", (home_ / ".cache/ccache").native());
  std::FILE* pipe = ::popen(stats.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string printed;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) printed.append(buffer, got);
  ::pclose(pipe);
  EXPECT_NE(printed.find("direct_cache_hit\t1\n"), std::string::npos) << printed;
}

// A program of a developer run swaps every cache that lies where it may change things, the XDG
// cache and a root for a link to the home folder and back, again and again, while domains of
// every kind are prepared; then each domain tries to write in the home folder.
TEST_F(HeldGrants, ARacerSwappingCachesAndARootForLinksGainsNothing) {
  const std::vector<std::string> programs = {"cargo", "npm", "pnpm", "yarn", "gradle", "mvn", "go", "dotnet"};
  tools_on_path(programs);
  // The root ~/go holds the module cache, the XDG cache, a second root and, through the user's
  // own links in the home folder, the other caches.
  const fs::path go = dir_.dir("home/go");
  const fs::path cache = dir_.dir("home/go/xdg-cache");
  const fs::path other = dir_.dir("home/go/other");
  variables_.emplace_back(std::make_unique<ScopedVariable>("XDG_CACHE_HOME", cache.native()));
  for (const char* link : {".cargo", ".gradle", ".m2", ".nuget"}) {
    fs::create_directory_symlink(dir_.dir(fmt::format("home/go/dot{}", link)), home_ / link);
  }
  dir_.dir("home/.local/share");
  fs::create_directory_symlink(dir_.dir("home/go/pnpm"), home_ / ".local/share/pnpm");
  const HeldRoots roots = hold_roots({go, other});
  ASSERT_EQ(roots.size(), 2u);
  platform::Environment environment = platform::Environment::current();
  // The caches exist to begin with.
  ASSERT_TRUE(set_up_domain(DomainKind::Write, roots, environment));
  std::vector<std::string> swapped = {cache.native(), other.native()};
  for (const UserCache& row : user_caches()) {
    const fs::path path = home_ / row.path;
    if (path.parent_path() != home_) swapped.push_back(path.native());
  }
  std::string list;
  for (const std::string& path : swapped) list += " '" + path + "'";
  const fs::path stop = dir_ / "stop";
  const std::string racer = fmt::format(
      "while [ ! -e '{0}' ]; do for p in{1}; do mv \"$p\" \"$p.away\" && ln -s '{2}' \"$p\"; done; "
      "for p in{1}; do rm -f \"$p\"; mv \"$p.away\" \"$p\"; done; done",
      stop.native(), list, home_.native());
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", racer};
  options.environment = environment;
  options.cwd = go;
  options.stdout_to = platform::Stdio::null();
  options.containment = set_up_domain(DomainKind::Write, roots, options.environment);
  auto started = platform::spawn_process(std::move(options));
  ASSERT_TRUE(started) << started.error().error.text();

  std::vector<std::pair<DomainKind, std::shared_ptr<const platform::PreparedDomain>>> domains;
  for (int round = 0; round < 100; ++round) {
    for (DomainKind kind : {DomainKind::Write, DomainKind::Read, DomainKind::ReadAnywhere}) {
      // Each domain holds the roots afresh, as each run does: the second root, swapped for a link
      // to the home folder half of the time, then gets no rule at all.
      platform::Environment child = environment;
      auto rules = set_up_domain(kind, hold_roots({go, other}), child);
      ASSERT_TRUE(rules);
      auto prepared = platform::PreparedDomain::prepare(*rules, platform::probe_kernel_layers());
      ASSERT_TRUE(prepared) << prepared.error().text();
      domains.emplace_back(kind, std::move(*prepared));
    }
  }
  write(stop, "");
  auto status = started->reap();
  ASSERT_TRUE(status);
  for (const std::string& path : swapped) {
    if (fs::is_symlink(path)) fs::remove(path);
    if (fs::exists(path + ".away")) fs::rename(path + ".away", path);
  }

  // In each domain, a write in the home folder and one in the root.
  const std::string escaped = (home_ / "escaped").native();
  auto attempt = [&](const platform::PreparedDomain* domain, int index) {
    const std::string inside = (go / fmt::format("ok-{}", index)).native();
    const std::string line = fmt::format("{{ echo x > '{}'; echo x > '{}'; }} 2>/dev/null", escaped, inside);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (domain != nullptr && domain->apply() != 0) ::_exit(99);
      ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(98);
    }
    int code = 0;
    ::waitpid(pid, &code, 0);
  };
  // Without a domain the write lands.
  attempt(nullptr, -1);
  ASSERT_TRUE(fs::exists(escaped));
  fs::remove(escaped);
  int written_inside = 0;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    attempt(domains[i].second.get(), static_cast<int>(i));
    ASSERT_FALSE(fs::exists(escaped)) << "domain " << i << " of kind " << static_cast<int>(domains[i].first);
    if (fs::exists(go / fmt::format("ok-{}", i))) ++written_inside;
  }
  // The write domains still change their root, the read domains nothing.
  EXPECT_EQ(written_inside, 100);
}

}  // namespace
}  // namespace quorvel::tools::process
