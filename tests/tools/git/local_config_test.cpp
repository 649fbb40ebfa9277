/*
 * Checks how a git configuration listing is read, where each record is a scope, a NUL, then key LF
 * value and a NUL. Only local and worktree entries count as the repository's own.
 * repository_programs turns those entries into a mask of program kinds, and
 * names_repository_programs says whether the git tools ask, which they do only for kinds their
 * reads can start. programs_run_by maps a subcommand to the kinds it may start.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/git/local_config.hpp"

namespace quorvel::tools::git {
namespace {

// One listing and whether the repository's own configuration in it names any program the git tools
// ask about.
struct ListingCase {
  const char* name;
  std::string listing;
  bool names_programs;
};

using namespace std::string_literals;

// Entries from the global, system and command scopes never count. The last row shows that a value
// spelled like a scope ("local") is read as the value and does not open a new record.
const ListingCase kListings[] = {
    {"nothing", "", false},
    {"local_filter", "local\0filter.lfs.clean\ngit-lfs clean\0"s, true},
    {"worktree_textconv", "worktree\0diff.bin.textconv\nhexdump\0"s, true},
    {"only_users_own", "global\0filter.lfs.clean\ngit-lfs\0system\0gpg.program\ngpg2\0"s, false},
    {"command_scope", "command\0log.showsignature\ntrue\0"s, false},
    {"local_after_global", "global\0filter.a.clean\nx\0local\0diff.b.command\ny\0"s, true},
    {"value_that_reads_like_a_scope", "global\0diff.x.textconv\nlocal\0"s, false},
};

// The kinds each listing names from the repository's own configuration; the git tools' answer
// stays with the kinds their reads can start.
TEST(RepositoryPrograms, TellsTheKinds) {
  // A listing with its full mask of kinds and, apart from that, whether the tools ask, since the
  // two can differ.
  struct Row {
    const char* name;
    std::string listing;
    RepositoryPrograms kinds;
    bool git_tools_ask;
  };
  // core.sshcommand and core.hookspath are reported as kinds yet make the tools ask nothing. A
  // record cut off before its value, with no LF or closing NUL, still counts by its key.
  const Row rows[] = {
      {"external_diff", "local\0diff.external\nx\0"s, kDiffPrograms, true},
      {"ssh_command", "local\0core.sshcommand\nssh -i k\0"s, kSshCommand, false},
      {"hooks_folder", "worktree\0core.hookspath\n.husky\0"s, kHooksFolder, false},
      {"signing_and_filter", "local\0gpg.ssh.program\nx\0local\0filter.a.smudge\ny\0"s,
       kSigningPrograms | kFilterPrograms, true},
      {"users_own_ssh", "global\0core.sshcommand\nssh\0"s, 0, false},
      {"truncated", "local\0core.hookspath"s, kHooksFolder, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(repository_programs(row.listing), row.kinds);
    EXPECT_EQ(names_repository_programs(row.listing), row.git_tools_ask);
  }
}

TEST(RepositoryPrograms, WhatASubcommandMayStart) {
  EXPECT_EQ(programs_run_by("status"), kFilterPrograms | kHooksFolder);
  EXPECT_EQ(programs_run_by("log"), kDiffPrograms | kSigningPrograms);
  EXPECT_EQ(programs_run_by("fetch") & kSshCommand, kSshCommand);
  EXPECT_EQ(programs_run_by("rev-parse"), 0);
  EXPECT_EQ(programs_run_by(""), 0);
  // An unknown subcommand is taken to start every kind, while an empty name or rev-parse starts
  // none.
  EXPECT_EQ(programs_run_by("frobnicate"), kEveryRepositoryProgram);
}

TEST(RepositoryPrograms, ReadsScopes) {
  for (const ListingCase& row : kListings) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(names_repository_programs(row.listing), row.names_programs);
  }
}

}  // namespace
}  // namespace quorvel::tools::git
