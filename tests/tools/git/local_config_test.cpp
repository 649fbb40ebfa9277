#include <gtest/gtest.h>

#include <string>

#include "tools/git/local_config.hpp"

namespace quorvel::tools::git {
namespace {

struct ListingCase {
  const char* name;
  std::string listing;
  bool names_programs;
};

using namespace std::string_literals;

const ListingCase kListings[] = {
    {"nothing", "", false},
    {"local_filter", "local\0filter.lfs.clean\ngit-lfs clean\0"s, true},
    {"worktree_textconv", "worktree\0diff.bin.textconv\nhexdump\0"s, true},
    {"only_users_own", "global\0filter.lfs.clean\ngit-lfs\0system\0gpg.program\ngpg2\0"s, false},
    {"command_scope", "command\0log.showsignature\ntrue\0"s, false},
    {"local_after_global", "global\0filter.a.clean\nx\0local\0diff.b.command\ny\0"s, true},
    {"value_that_reads_like_a_scope", "global\0diff.x.textconv\nlocal\0"s, false},
};

TEST(RepositoryPrograms, ReadsScopes) {
  for (const ListingCase& row : kListings) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(names_repository_programs(row.listing), row.names_programs);
  }
}

}  // namespace
}  // namespace quorvel::tools::git
