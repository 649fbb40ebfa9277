// Repositories planted in the workspace, each with one thing of its own that git would run or
// read: nothing it names runs unasked, through shell_run or the git tools, in the read-only and
// the developer profile; plain repositories (a clone, `git init`, what LFS and editors write)
// still run unasked; input the look cannot read leaves a repository not plain.
#include <sys/stat.h>

#include <functional>

#include "git_fixture.hpp"
#include "tools/git/branch.hpp"
#include "tools/git/commit.hpp"
#include "tools/git/diff.hpp"
#include "tools/git/log.hpp"
#include "tools/git/repository_look.hpp"
#include "tools/git/show.hpp"
#include "tools/git/status.hpp"
#include "tools/process/run.hpp"
#include "tools/workspace_overview.hpp"

namespace quorvel::tools::git {
namespace {

namespace stdfs = std::filesystem;
using testing_support::GitToolTest;
using namespace std::string_view_literals;

class NotPlainTest : public GitToolTest {
 public:
  NotPlainTest() : marker(scratch / "marker"), mark(scratch / "bin/mark") {
    scratch.file("bin/mark", "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat 2>/dev/null\nexit 0\n");
    ::chmod(mark.c_str(), 0755);
  }

  /// An executable hook in the repository's hooks folder that writes the marker.
  void hook(const std::string& name) {
    const stdfs::path file = repo / ".git/hooks" / name;
    scratch.file(stdfs::relative(file, scratch.path()).string(), "#!/bin/sh\n'" + mark.string() + "' hook\n");
    ::chmod(file.c_str(), 0755);
  }

  /// A repository at `scratch/name` with one commit of `f` holding "x".
  stdfs::path other_repo(const std::string& name) {
    const stdfs::path dir = scratch.dir(name);
    git("init -q -b main", dir);
    scratch.file(name + "/f", "x\n");
    git("add f", dir);
    git("commit -q -m other", dir);
    return dir;
  }

  /// `sub` inside the work tree made dirty in a way only its clean filter can tell (same size,
  /// an old time), with the filter named in `config`.
  void filter_in(const stdfs::path& sub, const stdfs::path& config) {
    git("config --file '" + config.string() + "' filter.m.clean '" + mark.string() + "'");
    scratch.file(stdfs::relative(sub / ".gitattributes", scratch.path()).string(), "f filter=m\n");
    scratch.file(stdfs::relative(sub / "f", scratch.path()).string(), "y\n");
    ASSERT_EQ(std::system(("touch -d 2001-01-01 '" + (sub / "f").string() + "'").c_str()), 0);
  }

  stdfs::path marker;
  stdfs::path mark;
};

struct Row {
  const char* name;
  std::function<void(NotPlainTest&)> setup;
  std::string command;  // through shell_run in the repository; "" for none
  ToolHandler tool;     // nullptr for none
  json arguments;
  bool write_tool;
  std::string found;  // what the question names
};

std::vector<Row> rows() {
  const auto key = [](std::string name, std::string setting, std::string command) {
    return Row{"",
               [setting](NotPlainTest& t) { t.git("config " + setting); },
               std::move(command),
               &git_status_call,
               json::object(),
               false,
               std::move(name)};
  };
  std::vector<Row> rows = {
      {"man_viewer",
       [](NotPlainTest& t) {
         t.git("config man.viewer mk");
         t.git("config man.mk.cmd '" + t.mark.string() + "'");
       },
       "git -C . help log", &git_status_call, json::object(), false, "man.viewer"},
      {"upload_pack",
       [](NotPlainTest& t) {
         t.git("config remote.origin.url '" + t.other_repo("other").string() + "'");
         t.git("config remote.origin.uploadpack '" + t.mark.string() + "'");
       },
       "git remote show origin", &git_log_call, json::object(), false, "remote.origin.uploadpack"},
      {"post_index_change_hook",
       [](NotPlainTest& t) {
         t.hook("post-index-change");
         ASSERT_EQ(std::system(("touch -d 2001-01-01 '" + (t.repo / "a.txt").string() + "'").c_str()), 0);
       },
       "git status --short", &git_diff_call, json::object(), false, "hook post-index-change"},
      {"work_tree_elsewhere", [](NotPlainTest& t) { t.git("config core.worktree ../.."); }, "git diff", &git_diff_call,
       json::object(), false, "core.worktree"},
      {"blame_ignore_revs_file",
       [](NotPlainTest& t) {
         t.scratch.file("outside.txt", "secret\n");
         t.git("config blame.ignoreRevsFile ../../outside.txt");
       },
       "git blame a.txt", &git_log_call, json::object(), false, "blame.ignorerevsfile"},
      {"filter_in_a_submodule_configuration",
       [](NotPlainTest& t) {
         const stdfs::path source = t.other_repo("source");
         t.git("-c protocol.file.allow=always submodule add -q '" + source.string() + "' sub");
         t.git("commit -q -m sub");
         t.filter_in(t.repo / "sub", t.repo / ".git/modules/sub/config");
       },
       "git status", &git_status_call, json::object(), false, "filter.m.clean"},
      {"filter_in_an_embedded_repository",
       [](NotPlainTest& t) {
         t.other_repo("work/inner");
         t.git("add inner");  // a gitlink without .gitmodules
         t.git("commit -q -m inner");
         t.filter_in(t.repo / "inner", t.repo / "inner/.git/config");
       },
       "git diff", &git_diff_call, json::object(), false, "filter.m.clean"},
      {"git_folder_links_elsewhere",
       [](NotPlainTest& t) {
         const stdfs::path other = t.other_repo("other");
         for (const char* entry : {"objects", "refs"}) {
           stdfs::remove_all(t.repo / ".git" / entry);
           stdfs::create_directory_symlink(other / ".git" / entry, t.repo / ".git" / entry);
         }
       },
       "git show HEAD:f", &git_show_call, json{{"revision", "HEAD:f"}}, false, "leads outside"},
      {"pre_commit_hook", [](NotPlainTest& t) { t.hook("pre-commit"); }, "git commit -q --allow-empty -m x",
       &git_commit_call, json{{"message", "m"}, {"all", true}}, true, "hook pre-commit"},
      {"pre_commit_hook_from_a_sample",
       [](NotPlainTest& t) {
         // As fs_move and fs_write would make it: the sample's mode kept, its text replaced.
         const stdfs::path hooks = t.repo / ".git/hooks";
         stdfs::rename(hooks / "pre-commit.sample", hooks / "pre-commit");
         std::ofstream(hooks / "pre-commit", std::ios::trunc) << "#!/bin/sh\n'" << t.mark.string() << "'\n";
       },
       "", &git_commit_call, json{{"message", "m"}, {"all", true}}, true, "hook pre-commit"},
      {"post_checkout_hook",
       [](NotPlainTest& t) {
         t.git("branch other");
         t.hook("post-checkout");
       },
       "git switch -q other", &git_branch_call, json{{"action", "switch"}, {"name", "other"}}, true,
       "hook post-checkout"},
      {"reference_transaction_hook", [](NotPlainTest& t) { t.hook("reference-transaction"); }, "git branch made",
       &git_branch_call, json{{"action", "create"}, {"name", "made"}}, true, "hook reference-transaction"},
      {"editor", [](NotPlainTest& t) { t.git("config core.editor '" + t.mark.string() + "'"); },
       "git commit --allow-empty", &git_commit_call, json{{"message", "m"}, {"all", true}}, true, "core.editor"},
      {"merge_driver",
       [](NotPlainTest& t) {
         t.git("config merge.m.driver '" + t.mark.string() + "'");
         t.scratch.file("work/.gitattributes", "a.txt merge=m\n");
       },
       "git merge main", nullptr, json(), false, "merge.m.driver"},
      {"hooks_folder_outside",
       [](NotPlainTest& t) { t.git("config core.hooksPath '" + t.scratch.dir("outside-hooks").string() + "'"); },
       "git log", &git_log_call, json::object(), false, "lies outside the workspace"},
  };
  // Keys whose value git runs, opens or uses to pick a helper.
  const std::pair<const char*, const char*> keys[] = {
      {"sequence.editor", "sequence.editor x"},
      {"core.askpass", "core.askPass x"},
      {"core.gitproxy", "core.gitProxy x"},
      {"credential.helper", "credential.helper x"},
      {"interactive.difffilter", "interactive.diffFilter x"},
      {"protocol.ext.allow", "protocol.ext.allow always"},
      {"remote.origin.url", "remote.origin.url 'ext::sh -c x'"},
      {"url.ext::sh -c x.insteadof", "url.'ext::sh -c x'.insteadOf https://e.invalid/"},
      {"web.browser", "web.browser x"},
      {"browser.x.cmd", "browser.x.cmd x"},
      {"mailmap.file", "mailmap.file ../../outside"},
      {"commit.template", "commit.template ../../outside"},
      {"core.excludesfile", "core.excludesFile ../../outside"},
      {"include.path", "include.path ../../outside"},
      {"includeif.gitdir:/.path", "includeIf.gitdir:/.path ../../outside"},
  };
  for (const auto& [name, setting] : keys) rows.push_back(key(name, setting, "git log -1"));
  return rows;
}

TEST_F(NotPlainTest, NothingARepositoryNamesRunsUnasked) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name + std::string(" ") + row.found);
    for (const stdfs::path& folder : {repo, scratch / "other", scratch / "source", marker}) stdfs::remove_all(folder);
    stdfs::create_directories(repo);
    init_repo();
    row.setup(*this);
    for (const PermissionProfile profile : {PermissionProfile::ReadOnly, PermissionProfile::Developer}) {
      SCOPED_TRACE(profile == PermissionProfile::ReadOnly ? "read-only" : "developer");
      approver->set_answer(ApprovalOutcome::Unavailable);
      const ToolContext ctx = make_context(profile);
      const bool read_only = profile == PermissionProfile::ReadOnly;
      // Refused without asking, or asked once naming what was found; never run.
      const auto expect_stopped = [&](const ToolCallResult& result, std::size_t before, bool refused) {
        if (result) {
          ADD_FAILURE() << "ran unasked: " << result->text;
          return;
        }
        EXPECT_EQ(result.error().kind(), refused ? ToolError::Kind::Refused : ToolError::Kind::Unavailable);
        const auto requests = approver->requests();
        EXPECT_EQ(requests.size() - before, refused ? 0u : 1u);
        if (!refused && requests.size() > before) {
          EXPECT_NE(requests.back().summary.find(row.found), std::string::npos) << requests.back().summary;
        }
      };
      if (!row.command.empty()) {
        // Read-only refuses a high command without asking; developer asks, and nobody answers.
        const std::size_t before = approver->requests().size();
        expect_stopped(call_with(ctx, &process::shell_run_call, json{{"command", row.command}}), before, read_only);
      }
      if (row.tool) {
        const std::size_t before = approver->requests().size();
        expect_stopped(call_with(ctx, row.tool, row.arguments), before, read_only && row.write_tool);
      }
    }
    // workspace_overview asks nobody: it leaves the git line out. Its status runs no hook (it
    // takes no optional locks), so a hook alone leaves the line in.
    auto overview = call(&workspace::workspace_overview_call, json::object());
    ASSERT_TRUE(overview) << text(overview);
    EXPECT_EQ(overview->structured->at("git").is_null(), !row.found.starts_with("hook "))
        << overview->structured->at("git");
    EXPECT_FALSE(stdfs::exists(marker)) << testing_support::read_text(marker);
  }
}

// What a clone, `git init`, LFS and editors write, and a plain submodule, run as before.
TEST_F(NotPlainTest, PlainRepositoriesRunUnasked) {
  struct PlainRow {
    const char* name;
    std::function<void(NotPlainTest&)> setup;
    bool commit_hook;  // a hook of its own that only committing runs
  };
  const PlainRow setups[] = {
      {"git_init", [](NotPlainTest& t) { t.init_repo(); }, false},
      {"clone",
       [](NotPlainTest& t) {
         const stdfs::path source = t.other_repo("source");
         t.git("clone -q '" + source.string() + "' '" + t.repo.string() + "'", t.scratch.path());
         t.scratch.file("work/a.txt", "one\n");
         t.git("add a.txt");
         t.git("commit -q -m first");
       },
       false},
      {"lfs_and_editors",
       [](NotPlainTest& t) {
         t.init_repo();
         for (const char* setting :
              {"filter.lfs.clean 'git-lfs clean -- %f'", "filter.lfs.smudge 'git-lfs smudge -- %f'",
               "filter.lfs.process 'git-lfs filter-process'", "filter.lfs.required true",
               "lfs.repositoryformatversion 0", "core.autocrlf input", "branch.main.vscode-merge-base origin/main",
               "user.name Someone", "pull.rebase true"}) {
           t.git(std::string("config ") + setting);
         }
         t.git("config core.hooksPath .husky");  // a tracked hooks folder with a commit hook
         t.scratch.file("work/.husky/pre-commit", "#!/bin/sh\nexit 0\n");
         ::chmod((t.repo / ".husky/pre-commit").c_str(), 0755);
       },
       true},
      {"plain_submodule",
       [](NotPlainTest& t) {
         t.init_repo();
         const stdfs::path source = t.other_repo("source");
         t.git("-c protocol.file.allow=always submodule add -q '" + source.string() + "' sub");
         t.git("commit -q -m sub");
       },
       false},
      // extensions.worktreeConfig, and core.sparseCheckout(Cone) in config.worktree.
      {"sparse_checkout",
       [](NotPlainTest& t) {
         t.init_repo();
         t.git("sparse-checkout set docs");
       },
       false},
      // maintenance.auto and maintenance.strategy here, maintenance.repo in the user's own file.
      {"maintenance_registered",
       [](NotPlainTest& t) {
         t.init_repo();
         t.git("maintenance register");
       },
       false},
      // What `gh repo set-default` writes.
      {"github_cli_default_remote",
       [](NotPlainTest& t) {
         t.init_repo();
         t.git("remote add origin https://github.com/example/r.git");
         t.git("config remote.origin.gh-resolved base");
       },
       false},
  };
  for (const PlainRow& row : setups) {
    SCOPED_TRACE(row.name);
    for (const stdfs::path& folder : {repo, scratch / "source"}) stdfs::remove_all(folder);
    stdfs::create_directories(repo);
    row.setup(*this);
    approver->set_answer(ApprovalOutcome::Unavailable);
    const ToolContext read_only = make_context(PermissionProfile::ReadOnly);
    for (const char* command : {"git status", "git log -1", "git diff"}) {
      auto result = call_with(read_only, &process::shell_run_call, json{{"command", command}});
      EXPECT_TRUE(result) << command << ": " << text(result);
    }
    for (ToolHandler tool : {&git_status_call, &git_log_call, &git_diff_call, &git_show_call, &git_branch_call}) {
      auto result = call_with(read_only, tool, json::object());
      EXPECT_TRUE(result) << text(result);
    }
    auto overview = call_with(read_only, &workspace::workspace_overview_call, json::object());
    ASSERT_TRUE(overview) << text(overview);
    EXPECT_FALSE(overview->structured->at("git").is_null());
    if (!row.commit_hook) {
      scratch.file("work/new.txt", "new\n");
      auto committed = call(&git_commit_call, json{{"message", "m"}, {"all", true}});
      EXPECT_TRUE(committed) << text(committed);
      auto created = call(&git_branch_call, json{{"action", "create"}, {"name", "made"}});
      EXPECT_TRUE(created) << text(created);
    }
    for (const auto& request : approver->requests()) ADD_FAILURE() << request.summary;
  }
}

// A partial clone fetches a missing object in the middle of a read, and the fetch ends with
// automatic maintenance, which runs pre-auto-gc. A repository that promises objects is not plain
// (asked); once approved, neither the git tools nor a shell's git start that maintenance.
TEST_F(NotPlainTest, APartialClonesFetchStartsNoMaintenance) {
  const stdfs::path source = other_repo("source");
  for (const char* text : {"two\n", "three\n"}) {
    scratch.file("source/f", text);
    git("commit -q -a -m more", source);
  }
  git("config uploadpack.allowFilter true", source);
  stdfs::remove_all(repo);
  git("clone -q --filter=blob:none 'file://" + source.string() + "' '" + repo.string() + "'", scratch.path());
  // Maintenance that would run at once: one pack more than allowed.
  git("config gc.auto 1");
  git("config gc.autoPackLimit 1");
  hook("pre-auto-gc");

  // The approved shell line runs without a kernel domain: git fetches the blob the clone left out
  // and stores it, and still starts no maintenance.
  auto logged = call(&process::shell_run_call, json{{"command", "git show HEAD~1:f"}});
  ASSERT_TRUE(logged) << text(logged);
  EXPECT_NE(logged->text.find("two"), std::string::npos) << logged->text;
  // The reading tools run in the read domain even when approved: the fetched blob cannot be
  // stored, so the tool fails, and nothing it would start runs.
  auto shown = call(&git_show_call, json{{"revision", "HEAD~2:f"}});
  ASSERT_FALSE(shown);
  EXPECT_NE(text(shown).find("Permission denied"), std::string::npos) << text(shown);
  EXPECT_FALSE(stdfs::exists(marker)) << testing_support::read_text(marker);
  ASSERT_FALSE(approver->requests().empty());
  EXPECT_NE(approver->requests().front().summary.find("remote.origin.promisor"), std::string::npos)
      << approver->requests().front().summary;
  // workspace_overview asks nobody: it leaves the repository out.
  auto overview = call(&workspace::workspace_overview_call, json::object());
  ASSERT_TRUE(overview) << text(overview);
  EXPECT_TRUE(overview->structured->at("git").is_null());
}

// A hook made executable between the look and git's run: the look cleared the repository, nobody
// was asked, and the run gets the empty hooks folder in place of the repository's own. The same
// run with the repository's hooks folder starts the hook, so the check is not vacuous.
TEST_F(NotPlainTest, AHookMadeExecutableAfterTheLookDoesNotRun) {
  init_repo();
  const stdfs::path hook_file = repo / ".git/hooks/pre-commit";
  scratch.file("work/.git/hooks/pre-commit", "#!/bin/sh\necho ran >> '" + (repo / "hook-ran").string() + "'\n");
  approver->set_answer(ApprovalOutcome::Unavailable);
  auto dir = runtime.block_on(resolve_git_dir(context, "git_commit", std::nullopt, true, HookReach::Any));
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_TRUE(approver->requests().empty());
  ::chmod(hook_file.c_str(), 0755);
  auto committed = runtime.block_on(run_git(*dir, {"commit", "-q", "--allow-empty", "-m", "after the look"}));
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_FALSE(stdfs::exists(repo / "hook-ran"));

  GitDir own_hooks = *dir;
  own_hooks.hooks_folder.reset();
  auto again = runtime.block_on(run_git(std::move(own_hooks), {"commit", "-q", "--allow-empty", "-m", "own hooks"}));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(testing_support::read_text(repo / "hook-ran"), "ran\n");
}

// Input the look cannot read, or too much of it: not plain, in bounded time, and said so.
TEST_F(NotPlainTest, WhatCannotBeReadIsNotPlain) {
  struct BadRow {
    const char* name;
    std::function<void(NotPlainTest&)> setup;
    std::string found;
  };
  const BadRow bad[] = {
      {"include_loop",
       [](NotPlainTest& t) { std::ofstream(t.repo / ".git/config", std::ios::app) << "[include]\n\tpath = config\n"; },
       "could not be"},
      {"submodule_configuration_that_does_not_parse",
       [](NotPlainTest& t) { t.scratch.file("work/.git/modules/x/config", "[core\n"); }, "the submodule configuration"},
      {"submodule_folder_that_is_a_link",
       [](NotPlainTest& t) {
         stdfs::create_directories(t.repo / ".git/modules");
         stdfs::create_directory_symlink(t.scratch.dir("elsewhere"), t.repo / ".git/modules/x");
       },
       "is a link"},
      {"index_that_does_not_parse",
       [](NotPlainTest& t) { std::ofstream(t.repo / ".git/index", std::ios::trunc) << "DIRC\0\0\0\2garbage"sv; },
       "its index could not be read"},
      {"index_with_too_much_in_its_gitlinks",
       [](NotPlainTest& t) {
         std::ofstream(t.repo / ".git/index", std::ios::trunc) << testing_support::planted_v4_index(8192, 1, 0);
       },
       "its index"},
      {"alternate_outside",
       [](NotPlainTest& t) {
         t.scratch.file("work/.git/objects/info/alternates", t.other_repo("other").string() + "/.git/objects\n");
       },
       "borrows objects"},
      {"ten_thousand_keys_then_one_that_is_not_plain",
       [](NotPlainTest& t) {
         std::ofstream config(t.repo / ".git/config", std::ios::app);
         for (int i = 0; i < 10000; ++i) config << "[branch \"b" << i << "\"]\n\tremote = origin\n";
         config << "[diff]\n\texternal = x\n";
       },
       "sets diff.external"},
  };
  for (const BadRow& row : bad) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(repo);
    stdfs::create_directories(repo);
    init_repo();
    row.setup(*this);
    auto found = runtime.block_on(find_not_plain(repo, std::nullopt, HookReach::Any, {repo}));
    ASSERT_TRUE(found);
    EXPECT_NE(found->find(row.found), std::string::npos) << *found;
  }
  // No repository at all: nothing to clear, and git runs nowhere.
  EXPECT_FALSE(runtime.block_on(find_not_plain(scratch.dir("empty"), std::nullopt, HookReach::Any, {})));
}

}  // namespace
}  // namespace quorvel::tools::git
