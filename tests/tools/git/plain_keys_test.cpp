// The short list of plain keys, the configuration listing's reading, and the index reader's
// gitlinks checked against git's own listing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include <algorithm>
#include <string>

#include "git_fixture.hpp"
#include "support/isolated_child.hpp"
#include "tools/git/index_gitlinks.hpp"
#include "tools/git/plain_keys.hpp"
#include "tools/git/repository_look.hpp"

namespace quorvel::tools::git {
namespace {

using namespace std::string_literals;

TEST(PlainKeys, WhatInitCloneLfsAndEditorsWriteIsPlainAndNothingElse) {
  struct Row {
    const char* key;
    const char* value;
    bool plain;
  };
  const Row rows[] = {
      {"core.repositoryformatversion", "0", true},
      {"core.bare", "false", true},
      {"core.logallrefupdates", "true", true},
      {"core.fsmonitor", "/x/monitor", true},  // switched off for every git Quorvel starts
      {"extensions.objectformat", "sha256", true},
      {"extensions.worktreeconfig", "true", true},
      {"extensions.partialclone", "origin", false},  // fetches missing objects in the middle of a read
      {"extensions.x", "y", false},                  // a key git adds tomorrow
      {"core.sparsecheckout", "true", true},
      {"core.sparsecheckoutcone", "true", true},
      {"maintenance.auto", "false", true},
      {"maintenance.strategy", "incremental", true},
      {"maintenance.gc.enabled", "true", true},
      {"maintenance.commit-graph.schedule", "hourly", true},
      {"maintenance.repo", "/elsewhere", false},  // a repository named by path
      {"remote.origin.gh-resolved", "base", true},
      {"remote.origin.promisor", "true", false},
      {"remote.origin.partialclonefilter", "blob:none", false},
      {"remote.origin.url", "https://example.invalid/r.git", true},
      {"remote.origin.url", "git@example.invalid:r.git", true},
      {"remote.origin.url", "../other", true},
      {"remote.origin.url", "ext::sh -c touch% /tmp/x", false},
      {"remote.origin.url", "fd::3", false},
      {"remote.origin.url", "persistent-https://example.invalid/r", false},  // a remote helper
      {"remote.origin.url", "HTTPS://example.invalid/r.git", true},
      {"remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*", true},
      {"remote.origin.uploadpack", "touch /tmp/x", false},
      {"remote.origin.receivepack", "x", false},
      {"remote.origin.vcs", "x", false},
      {"remote.origin.proxy", "http://proxy", false},
      {"branch.main.remote", "origin", true},
      {"branch.feature/a.b.merge", "refs/heads/x", true},
      {"branch.main.vscode-merge-base", "origin/main", true},
      {"branch.main.mergeoptions", "-s ours", false},
      {"user.name", "A", true},
      {"user.signingkey", "/keys/k", false},
      {"init.defaultbranch", "main", true},
      {"pull.rebase", "true", true},
      {"pull.twohead", "mine", false},
      {"submodule.lib.url", "../lib", true},
      {"submodule.lib.update", "rebase", true},
      {"submodule.lib.update", "!touch /tmp/x", false},
      {"submodule.lib.active", "true", true},
      {"lfs.repositoryformatversion", "0", true},
      {"gc.auto", "0", true},
      {"filter.lfs.clean", "git-lfs clean -- %f", true},
      {"filter.lfs.process", "git-lfs filter-process", true},
      {"filter.lfs.process", "git-lfs filter-process ", false},  // byte for byte
      {"filter.lfs.clean", "sh -c x", false},
      {"filter.other.clean", "git-lfs clean -- %f", false},
      {"diff.x.textconv", "cat", false},
      {"man.viewer", "m", false},
      {"include.path", "../x", false},
      {"includeif.gitdir:/.path", "../x", false},
      {"core.worktree", "../..", false},
      {"core.editor", "vi", false},
      {"core.excludesfile", "/x", false},
      {"blame.ignorerevsfile", "/x", false},
      {"core", "x", false},  // no name
      {"core.", "x", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_plain_key(row.key, row.value), row.plain) << row.key << " = " << row.value;
  }
}

TEST(PlainKeys, ConfigListingJudgesOnlyTheRepositorysOwnScopes) {
  struct Row {
    const char* name;
    std::string listing;
    bool scoped;
    std::optional<std::string> unplain;
    HooksFolder::Kind hooks;
  };
  const Row rows[] = {
      {"nothing", "", true, std::nullopt, HooksFolder::Kind::Own},
      {"users_own_keys", "global\0diff.x.textconv\ncat\0system\0core.pager\nless\0"s, true, std::nullopt,
       HooksFolder::Kind::Own},
      {"local_key", "local\0core.bare\nfalse\0local\0core.pager\nless\0local\0man.viewer\nx\0"s, true, "core.pager",
       HooksFolder::Kind::Own},
      {"worktree_key", "worktree\0diff.external\nx\0"s, true, "diff.external", HooksFolder::Kind::Own},
      {"key_without_value", "local\0core.bare\0"s, true, std::nullopt, HooksFolder::Kind::Own},
      {"value_that_reads_like_a_scope", "global\0diff.x.textconv\nlocal\0"s, true, std::nullopt,
       HooksFolder::Kind::Own},
      {"hooks_folder_is_not_a_key", "local\0core.hookspath\n.husky\0"s, true, std::nullopt,
       HooksFolder::Kind::Repository},
      {"users_hooks_folder_wins_last", "local\0core.hookspath\n.husky\0global\0core.hookspath\n/h\0"s, true,
       std::nullopt, HooksFolder::Kind::Users},
      {"file_listing", "core.bare\nfalse\0filter.m.clean\nx\0"s, false, "filter.m.clean", HooksFolder::Kind::Own},
      {"truncated", "local\0core.pag"s, true, "core.pag", HooksFolder::Kind::Own},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ConfigReading reading = read_config_listing(row.listing, row.scoped);
    EXPECT_EQ(reading.unplain_key, row.unplain);
    EXPECT_EQ(reading.hooks.kind, row.hooks);
  }
  EXPECT_EQ(read_config_listing("local\0extensions.objectformat\nsha256\0"s, true).hash_size, 32u);
}

TEST(PlainKeys, HooksEachSubcommandCanRun) {
  EXPECT_EQ(hooks_run_by("log"), HookReach::None);
  EXPECT_EQ(hooks_run_by("help"), HookReach::None);
  EXPECT_EQ(hooks_run_by("status"), HookReach::Index);
  EXPECT_EQ(hooks_run_by("branch"), HookReach::Refs);
  EXPECT_EQ(hooks_run_by("commit"), HookReach::Any);
  EXPECT_EQ(hooks_run_by("frobnicate"), HookReach::Any);
}

// The index reader against `git ls-files --stage` in every index version, with gitlinks at
// several depths among ordinary entries, long names and an entry with extended flags.
class IndexGitlinks : public testing_support::GitToolTest {};

TEST_F(IndexGitlinks, AgreeWithGitInEveryVersion) {
  init_repo();
  const std::string long_name = "d/" + std::string(300, 'n');
  scratch.file("work/" + long_name, "x\n");
  git("add -A");
  scratch.file("work/d/e/f.txt", "x\n");
  const std::string commit = "1111111111111111111111111111111111111111";
  for (const char* path : {"lib", "d/e/sub", "d/zz"})
    git(std::string("update-index --add --cacheinfo 160000,") + commit + "," + path);
  git("add -N d/e/f.txt");  // an extended flag (version 3 on)
  for (const char* version : {"2", "3", "4"}) {
    SCOPED_TRACE(version);
    git(std::string("update-index --index-version ") + version);
    const std::string index = testing_support::read_text(repo / ".git/index");
    auto gitlinks = index_gitlinks(index);
    ASSERT_TRUE(gitlinks) << gitlinks.error();
    EXPECT_EQ(*gitlinks, (std::vector<std::string>{"d/e/sub", "d/zz", "lib"}));
    // A cut file is never read past its end: refused, or read as far as it is whole.
    for (std::size_t size = 0; size + 1 < index.size(); size += 7) {
      auto cut = index_gitlinks(std::string_view(index).substr(0, size));
      if (!cut) continue;
      ASSERT_LE(cut->size(), gitlinks->size()) << size;
      EXPECT_TRUE(std::equal(cut->begin(), cut->end(), gitlinks->begin())) << size;
    }
  }
  git("update-index --split-index");
  EXPECT_EQ(index_gitlinks(testing_support::read_text(repo / ".git/index")).error(), "its index is split");
}

// Reads /proc/self/status's `field` (VmRSS, VmHWM) in KiB, or -1.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A planted index of a few megabytes whose names grow with every entry, or whose gitlinks are
// each as long as a path may be: the reader keeps little, in a process of its own that measures
// its own peak, and answers with an error (not plain) past its bounds.
TEST(IndexGitlinksBounds, APlantedIndexKeepsMemorySmallAndIsRefused) {
  if (test::rerun_alone()) return;
  struct Row {
    const char* name;
    std::string index;
    const char* error;  // empty: read whole
  };
  const Row rows[] = {
      {"names_that_grow_by_a_byte", testing_support::planted_v4_index(40000, 4000, 0),
       "its index holds a path too long to look at"},
      {"long_gitlinks_past_the_total", testing_support::planted_v4_index(40000, 4000, 1),
       "its index holds too many gitlinks to look at"},
      {"a_name_of_path_max_less_one", testing_support::planted_v4_index(1, PATH_MAX - 1, 0), ""},
      {"a_name_of_path_max", testing_support::planted_v4_index(1, PATH_MAX, 0),
       "its index holds a path too long to look at"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The peak starts again from what the process holds now (clear_refs 5, Linux 4.0 on).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    auto read = index_gitlinks(row.index);
    const long grown = status_kib("VmHWM") - before;
    EXPECT_LT(grown, 64 * 1024) << "KiB grown, for an index of " << row.index.size();
    EXPECT_EQ(read ? std::string() : read.error(), row.error);
  }
}

}  // namespace
}  // namespace quorvel::tools::git
