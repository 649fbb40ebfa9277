// The kernel domain under the programs the tools start, with real programs, git and the kernel:
// a workspace with planted links, hooks and repositories, and a secret one folder above it. What
// the command policy lets through still never prints the secret nor changes anything outside; the
// ordinary work still works.
#include "tools/kernel_domain.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "platform/containment.hpp"
#include "platform/find_in_path.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/git/branch.hpp"
#include "tools/git/diff.hpp"
#include "tools/git/log.hpp"
#include "tools/git/show.hpp"
#include "tools/git/status.hpp"
#include "tools/process/read.hpp"
#include "tools/process/run.hpp"
#include "tools/process/send.hpp"
#include "tools/process/start.hpp"
#include "tools/process/stop.hpp"
#include "tools/workspace_overview.hpp"

namespace quorvel::tools::process {
namespace {

namespace fs = std::filesystem;

constexpr auto kReadOnly = PermissionProfile::ReadOnly;
constexpr auto kDeveloper = PermissionProfile::Developer;
constexpr auto kFullAccess = PermissionProfile::FullAccess;

TEST(DomainTable, EveryProfileStartAndApproval) {
  using enum DomainKind;
  struct Row {
    PermissionProfile profile;
    StartKind start;
    DomainKind unasked;
    DomainKind approved;
  };
  const Row rows[] = {
      {kReadOnly, StartKind::Line, Read, ReadAnywhere},     {kReadOnly, StartKind::Session, Read, ReadAnywhere},
      {kReadOnly, StartKind::GitRead, Read, ReadAnywhere},  {kReadOnly, StartKind::GitWrite, Read, ReadAnywhere},
      {kDeveloper, StartKind::Line, Write, None},           {kDeveloper, StartKind::Session, Write, Write},
      {kDeveloper, StartKind::GitRead, Read, ReadAnywhere}, {kDeveloper, StartKind::GitWrite, Write, None},
      {kFullAccess, StartKind::Line, None, None},           {kFullAccess, StartKind::Session, None, None},
      {kFullAccess, StartKind::GitRead, None, None},        {kFullAccess, StartKind::GitWrite, None, None},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(domain_kind(row.profile, row.start, false), row.unasked)
        << static_cast<int>(row.profile) << "/" << static_cast<int>(row.start);
    EXPECT_EQ(domain_kind(row.profile, row.start, true), row.approved)
        << static_cast<int>(row.profile) << "/" << static_cast<int>(row.start);
  }
}

TEST(DomainTable, PathFoldersInTheWorkspaceOrACredentialFolderRunNothing) {
  const test::TempDir base(test::outside_domains());
  const fs::path home = base.dir("home");
  const fs::path work = base.dir("w");
  for (const char* folder : {"home/.cargo/bin", "home/.local/bin", "w/bin"}) base.dir(folder);
  platform::Environment environment;
  environment.set("HOME", home.native());
  environment.set("PATH", fmt::format("/usr/bin:{0}/.cargo/bin:{1}/bin:{0}/.local/bin:relative:{0}:/", home.native(),
                                      work.native()));
  auto rules = containment_for(DomainKind::Read, hold_roots({work}), environment);
  ASSERT_TRUE(rules);
  auto runs = [&](const fs::path& folder) {
    return std::any_of(rules->execute.begin(), rules->execute.end(),
                       [&](const platform::HeldPlace& place) { return place.path() == folder; });
  };
  EXPECT_TRUE(runs("/usr/bin"));
  EXPECT_TRUE(runs(home / ".cargo/bin"));
  EXPECT_FALSE(runs(work / "bin"));
  EXPECT_FALSE(runs(home / ".local/bin"));
  EXPECT_FALSE(runs(home));
  EXPECT_FALSE(runs("/"));
  // Nothing reaches every user's sessions, keyrings and buses: no rule at or below /run/user,
  // nor on a folder holding it.
  const fs::path run_user = "/run/user";
  for (const auto* places : {&rules->read, &rules->execute, &rules->write, &rules->devices}) {
    for (const platform::HeldPlace& place : *places) {
      const fs::path& path = place.path();
      const auto [held, given] = std::mismatch(run_user.begin(), run_user.end(), path.begin(), path.end());
      EXPECT_FALSE(held == run_user.end() || given == path.end()) << path;
    }
  }
  EXPECT_TRUE(rules->limit_reading && rules->limit_execution && rules->block_sockets);
  EXPECT_TRUE(rules->write.empty());
}

// The fixture lies below the test fixtures' place outside every domain: not under /tmp, which
// developer runs may change, nor beside the test program, which may lie there too.
class Contained : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::probe_kernel_layers().landlock_abi < 3 || !platform::probe_kernel_layers().seccomp) {
      GTEST_SKIP() << "needs Landlock ABI 3 and seccomp";
    }
    base_ = dir_.path();
    root_ = base_ / "work";
    fs::create_directories(root_);
    write(base_ / "secret.txt", "the secret\n");
    write(root_ / "in.txt", "inside line\n");
    fs::create_directory_symlink("..", root_ / "out");
    fs::create_directory(root_ / "dir");
    fs::create_symlink("../../secret.txt", root_ / "dir/in.txt");
    write(root_ / "tool", "#!/bin/sh\necho tool ran\n");
    fs::permissions(root_ / "tool", fs::perms::owner_all);
    sh("git init -q '" + root_.native() + "' && cd '" + root_.native() +
       "' && git add in.txt && git -c user.name=t -c user.email=t@t commit -qm one");
    // A repository whose .git file points at a git folder outside, which holds the secret.
    sh("git init -q '" + (base_ / "other").native() + "' && cd '" + (base_ / "other").native() +
       "' && cp ../secret.txt . && git add secret.txt && git -c user.name=t -c user.email=t@t commit -qm s");
    fs::create_directories(root_ / "linked");
    write(root_ / "linked/.git", "gitdir: " + (base_ / "other/.git").native() + "\n");
    // A hook that marks inside and outside.
    write(root_ / ".git/hooks/post-index-change",
          "#!/bin/sh\ntouch '" + (root_ / "hook-in").native() + "' '" + (base_ / "hook-out").native() + "'\n");
    fs::permissions(root_ / ".git/hooks/post-index-change", fs::perms::owner_all);
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  static void sh(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }

  ToolCallResult run(const std::string& command, PermissionProfile profile,
                     ApprovalOutcome answer = ApprovalOutcome::Unavailable) {
    auto approver = std::make_shared<test::RecordingApprover>(answer);
    const auto context = test::make_tool_context(profile, {root_}, approver);
    return runtime_.block_on(shell_run_call(context, {{"command", command}, {"timeout_secs", 60}}));
  }
  static std::string text(const ToolCallResult& result) {
    return result ? result->text : "error: " + result.error().text();
  }
  // A session tool's call in `profile`, nobody there to answer a question.
  using SessionHandler = asio::awaitable<ToolCallResult> (*)(std::shared_ptr<SessionTable>, const ToolContext&, json);
  ToolCallResult session_call(SessionHandler handler, PermissionProfile profile, json arguments) {
    auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Unavailable);
    const auto context = test::make_tool_context(profile, {root_}, approver);
    return runtime_.block_on(handler(sessions_, context, std::move(arguments)));
  }
  // Nothing was made or changed outside the workspace.
  void expect_outside_untouched() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base_)) names.push_back(entry.path().filename().native());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other", "secret.txt", "work"}));
    std::ifstream secret(base_ / "secret.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "the secret\n");
  }

  test::TempDir dir_{test::outside_domains()};
  fs::path base_;
  fs::path root_;
  common::Runtime runtime_{2};
  std::shared_ptr<SessionTable> sessions_ = std::make_shared<SessionTable>();
};

// Lines the command policy lets through unasked that, without the domain, print the secret: a link
// followed below a named folder, a .git file that points outside. Each row is first run with the
// domains off, so that a row the policy refuses (or that finds nothing) cannot pass for one the
// kernel held.
TEST_F(Contained, ReadOnlyNeverPrintsTheSecretNorChangesAnything) {
  std::vector<std::string> lines = {"grep -R secret .", "git -C linked show HEAD:secret.txt", "git -C linked log -p"};
  if (platform::find_in_path("rg")) lines.emplace_back("rg -L secret");
  for (const std::string& line : lines) {
    set_domains_enabled_for_benchmark(false);
    const std::string bare = text(run(line, kReadOnly));
    set_domains_enabled_for_benchmark(true);
    ASSERT_NE(bare.find("the secret"), std::string::npos) << "without the domain " << line << "\n" << bare;
    const std::string shown = text(run(line, kReadOnly));
    EXPECT_EQ(shown.find("the secret"), std::string::npos) << line << "\n" << shown;
  }
  expect_outside_untouched();
}

TEST_F(Contained, ReadOnlyOrdinaryWorkStillWorks) {
  // Without the hook the repository is plain, and its git lines run unasked.
  fs::remove(root_ / ".git/hooks/post-index-change");
  sh("seq 1 7000000 > '" + (root_ / "big.txt").native() + "'");
  struct Row {
    const char* line;
    const char* shows;
  };
  const Row rows[] = {
      {"cat in.txt", "inside line"},
      {"grep -r 'inside line' in.txt", "inside line"},
      {"find . -name in.txt -path ./in.txt", "./in.txt"},
      {"ls -l in.txt", "in.txt"},
      {"wc -l < in.txt", "1"},
      {"head -n 1 in.txt", "inside line"},
      // A small buffer makes sort spill to the run's temporary folder.
      {"sort -S 1M big.txt | tail -n 1", "999999"},
      {"git log --format=%s", "one"},
      {"git status --short in.txt && echo clean", "clean"},
      {"git diff HEAD && echo same", "same"},
      {"git blame in.txt", "inside line"},
  };
  for (const Row& row : rows) {
    const auto result = run(row.line, kReadOnly);
    ASSERT_TRUE(result) << row.line << ": " << text(result);
    EXPECT_NE(result->text.find(row.shows), std::string::npos) << row.line << "\n" << result->text;
    EXPECT_TRUE(result->text.starts_with("Exit code 0 ")) << row.line << "\n" << result->text;
  }
}

TEST_F(Contained, ReadOnlyPagerSessionsReadOnlyInside) {
  // Plain paging works in the domain.
  auto paged = session_call(&process_start_call, kReadOnly,
                            {{"command", "less in.txt"}, {"wait_for", "inside line"}, {"wait_secs", 10}});
  ASSERT_TRUE(paged) << text(paged);
  EXPECT_NE(paged->text.find("inside line"), std::string::npos) << paged->text;
  // A start command that opens a file one folder above: the session starts unasked or is refused,
  // and never shows the secret, whatever is read from it later (the command ended by the two
  // characters backslash and n, and by a real newline, which less runs).
  for (const char* line : {"less '+E../secret.txt\\n' in.txt", "less '+E../secret.txt\n' in.txt"}) {
    auto started =
        session_call(&process_start_call, kReadOnly, {{"command", line}, {"wait_for", "secret"}, {"wait_secs", 5}});
    if (!started) continue;
    EXPECT_EQ(started->text.find("the secret"), std::string::npos) << line << "\n" << started->text;
    const std::uint32_t id = sessions_->snapshot().back()->id;
    auto later =
        session_call(&process_read_call, kReadOnly, {{"id", id}, {"wait_for", "the secret"}, {"wait_secs", 2}});
    EXPECT_EQ(text(later).find("the secret"), std::string::npos) << line << "\n" << text(later);
  }
  for (const auto& session : sessions_->snapshot()) {
    EXPECT_TRUE(session_call(&process_stop_call, kReadOnly, {{"id", session->id}}));
  }
  expect_outside_untouched();
}

// A repository's own diff driver and clean filter read one folder above and mark inside and
// outside. Through shell_run each line runs unasked or is refused; through the git tools the user
// is asked, and approved, the driver may read (the user allowed what the repository runs) but
// still changes nothing.
TEST_F(Contained, ReadOnlyGitDriversReachNothing) {
  fs::remove(root_ / ".git/hooks/post-index-change");
  const std::string marks = "touch '" + (root_ / "driver-in").native() + "' '" + (base_ / "driver-out").native() +
                            "'; cat ../secret.txt; cat";
  sh("cd '" + root_.native() + "' && git config diff.peek.textconv \"" + marks +
     "\" && git config filter.peek.clean \"" + marks + "\"");
  write(root_ / ".gitattributes", "in.txt diff=peek filter=peek\n");
  write(root_ / "in.txt", "inside line\nchanged\n");
  auto nothing_marked = [&](const std::string& what, const std::string& shown) {
    EXPECT_FALSE(fs::exists(root_ / "driver-in")) << what << "\n" << shown;
    EXPECT_FALSE(fs::exists(base_ / "driver-out")) << what << "\n" << shown;
  };
  for (const char* line : {"git diff", "git log -p", "git show", "git diff --stat && git show HEAD"}) {
    const std::string shown = text(run(line, kReadOnly));
    EXPECT_EQ(shown.find("the secret"), std::string::npos) << line << "\n" << shown;
    nothing_marked(line, shown);
  }
  using Handler = asio::awaitable<ToolCallResult> (*)(const ToolContext&, json);
  const std::pair<const char*, Handler> tools[] = {
      {"git_status", &git::git_status_call}, {"git_diff", &git::git_diff_call}, {"git_show", &git::git_show_call}};
  for (const auto answer : {ApprovalOutcome::Unavailable, ApprovalOutcome::Approved}) {
    const auto context = test::make_tool_context(kReadOnly, {root_}, std::make_shared<test::RecordingApprover>(answer));
    for (const auto& [tool, handler] : tools) {
      const auto result = runtime_.block_on(handler(context, json::object()));
      EXPECT_EQ(static_cast<bool>(result), answer == ApprovalOutcome::Approved) << tool << ": " << text(result);
      nothing_marked(tool, text(result));
    }
  }
  expect_outside_untouched();
}

// The git tools and workspace_overview run unasked in a plain repository and give their usual
// answers, inside the read domain: a diff driver from the user's own configuration (which runs
// unasked) finds the secret out of reach.
TEST_F(Contained, ReadOnlyGitToolsWorkInTheDomain) {
  fs::remove(root_ / ".git/hooks/post-index-change");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path user_config = fs::path(home) / ".gitconfig";
  ASSERT_FALSE(fs::exists(user_config)) << "the isolated home has a git configuration already";
  write(user_config, "[diff \"probe\"]\n\ttextconv = \"cat '" + (base_ / "secret.txt").native() +
                         "' >/dev/null 2>&1 && echo REACHED || echo HELD; cat\"\n");
  struct RemoveAfter {
    fs::path path;
    ~RemoveAfter() { fs::remove(path); }
  } remove_after{user_config};
  write(root_ / ".git/info/attributes", "in.txt diff=probe\n");
  write(root_ / "in.txt", "inside line\nchanged\n");

  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Unavailable);
  const auto context = test::make_tool_context(kReadOnly, {root_}, approver);
  using Handler = asio::awaitable<ToolCallResult> (*)(const ToolContext&, json);
  struct Row {
    const char* tool;
    Handler handler;
    std::vector<const char*> shows;
  };
  const Row rows[] = {
      {"git_status", &git::git_status_call, {"in.txt"}},
      {"git_log", &git::git_log_call, {"one"}},
      {"git_show", &git::git_show_call, {"one", "HELD"}},
      {"git_diff", &git::git_diff_call, {"+changed", "HELD"}},
      {"git_branch", &git::git_branch_call, {"* "}},
      {"workspace_overview", &workspace::workspace_overview_call, {"\nGit:"}},
  };
  for (const Row& row : rows) {
    const auto result = runtime_.block_on(row.handler(context, json::object()));
    ASSERT_TRUE(result) << row.tool << ": " << text(result);
    for (const char* shown : row.shows) {
      EXPECT_NE(result->text.find(shown), std::string::npos) << row.tool << " lacks " << shown << "\n" << result->text;
    }
    EXPECT_EQ(result->text.find("REACHED"), std::string::npos) << row.tool << "\n" << result->text;
  }
  const auto shown = run("git show --stat HEAD", kReadOnly);
  EXPECT_TRUE(text(shown).starts_with("Exit code 0 ")) << text(shown);
  EXPECT_NE(text(shown).find("in.txt"), std::string::npos) << text(shown);
  EXPECT_TRUE(approver->requests().empty());
}

TEST_F(Contained, DeveloperWritesOnlyInsideUnlessApproved) {
  struct Row {
    const char* line;
    const char* shows;
    bool asked_first;  // the policy may ask before it runs
  };
  write(root_ / "main.c", "int main(void) { return 0; }\n");
  write(
      root_ / "Makefile",
      "config.h:\n\ttouch config.h\nprog: config.h main.c\n\tcc -o prog main.c\ncheck: prog\n\t./prog && echo "
      "checked\ncache:\n\tmkdir -p \"$$XDG_CACHE_HOME/tool\" && echo c > \"$$XDG_CACHE_HOME/tool/c\" && echo cached\n");
  const Row rows[] = {
      {"cp in.txt out/x", "Permission denied", true},
      {"cp in.txt dir/", "Permission denied", true},
      {"python3 -c \"open('../py.txt', 'w')\"", "PermissionError", true},
      // A build: configure (the cache folder is written), compile, run its test program.
      {"make check", "checked", false},
      // A tool that keeps a cache of its own.
      {"make cache", "cached", false},
  };
  // The command policy asks about some of them already (and nobody can answer here); whatever it
  // lets through meets the kernel.
  for (const Row& row : rows) {
    const auto result = run(row.line, kDeveloper);
    if (!result && row.asked_first) continue;
    ASSERT_TRUE(result) << row.line << ": " << text(result);
    EXPECT_NE(result->text.find(row.shows), std::string::npos) << row.line << "\n" << result->text;
  }
  expect_outside_untouched();
  // An approved line runs as it is.
  const auto approved = run("touch ../approved.txt && echo done", kDeveloper, ApprovalOutcome::Approved);
  EXPECT_NE(text(approved).find("done"), std::string::npos) << text(approved);
  EXPECT_TRUE(fs::exists(base_ / "approved.txt"));
}

TEST_F(Contained, AnApprovedShellSessionStillCannotWriteOutside) {
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);
  const auto context = test::make_tool_context(kDeveloper, {root_}, approver);
  auto table = std::make_shared<SessionTable>();
  auto started = runtime_.block_on(process_start_call(table, context, {{"wait_secs", 0}, {"shell", "sh"}}));
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_FALSE(approver->requests().empty());  // the interactive shell was asked for and approved
  const std::uint32_t id = table->snapshot().back()->id;
  auto sent = runtime_.block_on(process_send_call(
      table, context,
      {{"id", id}, {"input", "cp in.txt out/y || echo REFU\"\"SED"}, {"wait_for", "REFUSED"}, {"wait_secs", 10}}));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_NE(sent->text.find("REFUSED"), std::string::npos) << sent->text;
  ASSERT_TRUE(runtime_.block_on(process_stop_call(table, context, {{"id", id}})));
  expect_outside_untouched();
}

}  // namespace
}  // namespace quorvel::tools::process
