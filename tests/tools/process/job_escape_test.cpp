// No program leaves its run's job, with real programs and the kernel: a program that starts a
// child in the cgroup above its job (clone3's CLONE_INTO_CGROUP, through the folder opened with
// O_PATH) whose own child calls setsid is ended with its run in every place a domain holds it
// (read-only: a line, a session, an approved read outside, a repository's program git_diff runs
// once approved; developer: a line, a session). The same program without a domain (full access)
// outlives its run, so each check is the domain's. Moving a process through cgroup.procs is
// refused in every domain, while children started the ordinary ways (fork, clone, posix_spawn,
// threads, setsid) and the build tools still work, and end with their run as before.
#include "tools/kernel_domain.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "platform/containment.hpp"
#include "platform/find_in_path.hpp"
#include "platform/process_job.hpp"
#include "platform/process_support.hpp"
#include "platform/spawn.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/git/diff.hpp"
#include "tools/process/session.hpp"

namespace quorvel::tools::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The pids a run printed as "WORD PID" lines, WORD one of `words` (a terminal ends them with
// "\r\n", a diff starts them with "+", "-" or a space).
std::vector<pid_t> printed_pids(const std::string& text, const std::string& words) {
  std::vector<pid_t> pids;
  const std::regex line("(?:^|[\\n+ -])(?:" + words + ") ([0-9]+)\\r?(?=\\n|$)");
  for (std::sregex_iterator match(text.begin(), text.end(), line), end; match != end; ++match) {
    pids.push_back(static_cast<pid_t>(std::stol((*match)[1].str())));
  }
  return pids;
}

class LeavingTheJob : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto layers = platform::probe_kernel_layers();
    if (layers.landlock_abi < 6 || !layers.seccomp) GTEST_SKIP() << "needs Landlock ABI 6 and seccomp";
    if (!platform::contain_process().uses_cgroup()) GTEST_SKIP() << "needs cgroup jobs";
    ASSERT_TRUE(fs::exists(escape_)) << escape_;
    root_ = dir_.dir("work");
    std::ofstream(root_ / "in.txt") << "inside line\n";
    // The read domain runs programs from the PATH folders: the helper's is one.
    environment_ = platform::Environment::current();
    environment_.set("PATH", escape_.parent_path().native() + ":" + std::string(environment_.get("PATH").value_or("")));
  }

  void TearDown() override {
    for (const pid_t pid : left_) ::kill(pid, SIGKILL);
  }

  // `program` with `args` as a line of `kind`'s domain runs (None: none): its output, once the
  // run has ended (its job closed, then the program reaped).
  std::string run_line(DomainKind kind, const std::string& program, std::vector<std::string> args = {}) {
    platform::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.environment = environment_;
    options.cwd = root_;
    options.stderr_to = platform::Stdio::null();
    options.containment = containment_for(kind, hold_roots({root_}), environment_);
    auto child = platform::spawn_process(std::move(options), platform::contain_process());
    if (!child) return "cannot start: " + child.error().error.text();
    const int out = child->take_stdout();
    std::string text = test::read_all(out, 60s);
    ::close(out);
    child->close_job();
    (void)child->reap();
    return text;
  }

  // The helper as a terminal session in `kind`'s domain: its output once it printed both pids,
  // after the session was stopped.
  std::string run_session(DomainKind kind) {
    SessionTable table;
    SessionSpec plan;
    plan.program = escape_.native();
    plan.label = "escape";
    plan.cwd = root_;
    plan.environment = environment_;
    plan.containment = containment_for(kind, hold_roots({root_}), environment_);
    auto session = start_session(table, plan);
    if (!session) return "cannot start: " + session.error().text();
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (printed_pids(text, "grandchild").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      text = (*session)->output().read_since(0).bytes;
    }
    (*session)->stop();
    return text;
  }

  // The helper's child and grandchild were ended with the run when `contained`, and otherwise
  // still run (they are killed after the test).
  void expect_ended(const std::string& place, const std::string& shown, bool contained) {
    const std::vector<pid_t> pids = printed_pids(shown, "clone3|fork|grandchild");
    ASSERT_GE(pids.size(), 2U) << place << "\n" << shown;
    // In a domain clone3 is missing and the helper forks; without one it leaves by clone3.
    EXPECT_EQ(printed_pids(shown, contained ? "clone3" : "fork").size(), 0U) << place << "\n" << shown;
    for (const pid_t pid : pids) {
      if (contained) {
        EXPECT_TRUE(test::gone_within(pid)) << place << ": " << pid << " outlived its run\n" << shown;
      } else {
        EXPECT_FALSE(platform::process_gone(pid)) << place << ": " << pid << " was ended without a domain\n" << shown;
        left_.push_back(pid);
      }
    }
  }

  test::TempDir dir_{test::outside_domains()};
  fs::path root_;
  const fs::path escape_ = fs::read_symlink("/proc/self/exe").parent_path() / "quorvel_job_escape";
  platform::Environment environment_;
  // What outlived its run without a domain.
  std::vector<pid_t> left_;
};

TEST_F(LeavingTheJob, AChildStartedInAnotherCgroupEndsWithItsRun) {
  struct Place {
    const char* name;
    DomainKind kind;
    bool session;
  };
  const Place places[] = {
      {"read-only line", DomainKind::Read, false},
      {"read-only session", DomainKind::Read, true},
      {"read-only line after an approved read outside", DomainKind::ReadAnywhere, false},
      {"developer line", DomainKind::Write, false},
      {"developer session", DomainKind::Write, true},
  };
  for (const Place& place : places) {
    const std::string shown = place.session ? run_session(place.kind) : run_line(place.kind, escape_.native());
    expect_ended(place.name, shown, true);
  }
  // Without a domain the same lines leave the job: the checks above are the domain's.
  expect_ended("full access line", run_line(DomainKind::None, escape_.native()), false);
  expect_ended("full access session", run_session(DomainKind::None), false);
}

// A repository's diff driver is its own program: git_diff asks, and once approved runs it in the
// read domain that reads anywhere; in full access it runs as it is.
TEST_F(LeavingTheJob, AnApprovedRepositoryProgramEndsWithItsRun) {
  const std::string git = "git -C '" + root_.native() + "' ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add in.txt && " + git +
                         "-c user.name=t -c user.email=t@t commit -qm one && " + git + "config diff.escape.textconv '" +
                         escape_.native() + "'")
                            .c_str()),
            0);
  std::ofstream(root_ / ".gitattributes") << "in.txt diff=escape\n";
  std::ofstream(root_ / "in.txt") << "inside line\nchanged\n";
  common::Runtime runtime(2);
  for (const auto profile : {PermissionProfile::ReadOnly, PermissionProfile::FullAccess}) {
    auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);
    const auto context = test::make_tool_context(profile, {root_}, approver);
    const auto result = runtime.block_on(git::git_diff_call(context, json::object()));
    ASSERT_TRUE(result) << result.error().text();
    const bool read_only = profile == PermissionProfile::ReadOnly;
    EXPECT_EQ(approver->requests().empty(), !read_only);
    expect_ended(read_only ? "read-only git_diff" : "full access git_diff", result->text, read_only);
  }
}

// Writing a pid into the cgroup.procs of the cgroup above the job moves that process out of it:
// no domain grants that file.
TEST_F(LeavingTheJob, NoDomainMovesAProcessThroughCgroupProcs) {
  const auto parent = platform::job_cgroup_parent();
  ASSERT_TRUE(parent);
  const std::string line =
      fmt::format("if echo $$ > '{}/cgroup.procs'; then echo moved; else echo refused; fi", parent->native());
  for (const DomainKind kind : {DomainKind::Read, DomainKind::ReadAnywhere, DomainKind::Write}) {
    EXPECT_EQ(run_line(kind, "/bin/sh", {"-c", line}), "refused\n") << static_cast<int>(kind);
  }
  EXPECT_EQ(run_line(DomainKind::None, "/bin/sh", {"-c", line}), "moved\n");
}

// clone3 missing changes nothing for what programs start the ordinary ways: glibc's threads and
// posix_spawn fall back to clone, fork and setsid work; each child still ends with its run.
TEST_F(LeavingTheJob, OrdinaryChildrenStillStartAndEndWithTheirRun) {
  const std::string line =
      "sleep 240 >/dev/null 2>&1 & echo \"fork $!\"; "
      "setsid sleep 240 >/dev/null 2>&1 & echo \"setsid $!\"; "
      "/usr/bin/python3 -c 'import os, threading\n"
      "t = threading.Thread(target=lambda: print(\"thread ran\", flush=True)); t.start(); t.join()\n"
      "null = [(os.POSIX_SPAWN_OPEN, 1, \"/dev/null\", os.O_WRONLY, 0)]\n"
      "print(\"posix_spawn\", os.posix_spawn(\"/bin/sleep\", [\"sleep\", \"240\"], os.environ, file_actions=null))\n"
      "child = os.fork()\n"
      "if child == 0: os.dup2(os.open(\"/dev/null\", os.O_WRONLY), 1); os.execv(\"/bin/sleep\", [\"sleep\", \"240\"])\n"
      "print(\"python fork\", child)'";
  for (const DomainKind kind : {DomainKind::Read, DomainKind::ReadAnywhere, DomainKind::Write, DomainKind::None}) {
    const std::string shown = run_line(kind, "/bin/sh", {"-c", line});
    const std::vector<pid_t> pids = printed_pids(shown, "fork|setsid|posix_spawn|python fork");
    EXPECT_EQ(pids.size(), 4U) << static_cast<int>(kind) << "\n" << shown;
    EXPECT_NE(shown.find("thread ran\n"), std::string::npos) << static_cast<int>(kind) << "\n" << shown;
    for (const pid_t pid : pids) {
      EXPECT_TRUE(test::gone_within(pid)) << static_cast<int>(kind) << ": " << pid << " outlived its run";
    }
  }
}

// Build tools start their compilers with every road there is (make's jobs, Go's and cargo's
// runtimes): in the write domain they build and run.
TEST_F(LeavingTheJob, BuildToolsWorkInTheWriteDomain) {
  std::string makefile = "all: a b c d\n\t./a && ./b && ./c && ./d\n";
  for (const char* name : {"a", "b", "c", "d"}) {
    std::ofstream(root_ / fmt::format("{}.c", name))
        << fmt::format("#include <stdio.h>\nint main(void) {{ puts(\"{} built\"); return 0; }}\n", name);
    makefile += fmt::format("{0}: {0}.c\n\tcc -o {0} {0}.c\n", name);
  }
  std::ofstream(root_ / "Makefile") << makefile;
  const std::string built = run_line(DomainKind::Write, "/bin/sh", {"-c", "make -s -j4 2>&1 && echo made"});
  EXPECT_EQ(built, "a built\nb built\nc built\nd built\nmade\n");

  struct Tool {
    const char* program;
    std::string line;
    const char* shows;
  };
  fs::create_directories(root_ / "rust/src");
  std::ofstream(root_ / "rust/Cargo.toml") << "[package]\nname = \"hello\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
  std::ofstream(root_ / "rust/src/main.rs")
      << "fn main() { let t = std::thread::spawn(|| 1); println!(\"rust ran {}\", t.join().unwrap()); }\n";
  std::ofstream(root_ / "hello.go") << "package main\nimport \"fmt\"\nfunc main() { fmt.Println(\"go ran\") }\n";
  const Tool tools[] = {
      {"cargo", "cd rust && cargo run -q --offline 2>&1", "rust ran 1\n"},
      {"go", "go run hello.go 2>&1", "go ran\n"},
  };
  // rustup's toolchains stay where the user's own home folder keeps them, not in the tests' home.
  const passwd* user = ::getpwuid(::getuid());
  if (!environment_.get("RUSTUP_HOME") && user != nullptr && fs::is_directory(fs::path(user->pw_dir) / ".rustup")) {
    environment_.set("RUSTUP_HOME", (fs::path(user->pw_dir) / ".rustup").native());
  }
  for (const Tool& tool : tools) {
    if (!platform::find_in_path(tool.program)) {
      std::cout << tool.program << " is not installed: left out\n";
      continue;
    }
    // A toolchain that does not run here without a domain either (no toolchain set up for this
    // home folder) says nothing about the domain.
    const std::string bare = run_line(DomainKind::None, "/bin/sh", {"-c", tool.line});
    if (bare.find(tool.shows) == std::string::npos) {
      std::cout << tool.program << " does not run without a domain either: left out\n" << bare;
      continue;
    }
    fs::remove_all(root_ / "rust/target");
    const std::string shown = run_line(DomainKind::Write, "/bin/sh", {"-c", tool.line});
    EXPECT_NE(shown.find(tool.shows), std::string::npos) << tool.program << "\n" << shown;
  }
}

}  // namespace
}  // namespace quorvel::tools::process
