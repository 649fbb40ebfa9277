#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/git/porcelain.hpp"

namespace quorvel::tools::git {
namespace {

using Paths = std::vector<std::string>;

struct PorcelainCase {
  const char* name;
  std::string output;
  StatusReport expected;
};

StatusReport on(std::string branch) {
  StatusReport report;
  report.branch = std::move(branch);
  return report;
}

StatusReport with(StatusReport report, Paths staged, Paths unstaged, Paths untracked = {}, Paths conflicted = {}) {
  report.staged = std::move(staged);
  report.unstaged = std::move(unstaged);
  report.untracked = std::move(untracked);
  report.conflicted = std::move(conflicted);
  return report;
}

StatusReport tracking(std::string branch, std::string upstream, std::uint32_t ahead, std::uint32_t behind) {
  StatusReport report = on(std::move(branch));
  report.upstream = std::move(upstream);
  report.ahead = ahead;
  report.behind = behind;
  return report;
}

const std::string kHash = "0123456789012345678901234567890123456789";
const std::string kOid = "100644 100644 100644 " + kHash + " " + kHash;

const PorcelainCase kCases[] = {
    {"headers", "# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +2 -1\n",
     tracking("main", "origin/main", 2, 1)},
    {"unborn_initial_oid", "# branch.oid (initial)\n# branch.head main\n", on("main")},
    {"detached", "# branch.oid abc\n# branch.head (detached)\n", on("(detached)")},
    {"ab_not_numbers", "# branch.head x\n# branch.ab +x -3\n",
     [] {
       StatusReport r = on("x");
       r.behind = 3;
       return r;
     }()},
    {"ab_overflow_reads_zero", "# branch.head x\n# branch.ab +4294967296 -4294967295\n",
     [] {
       StatusReport r = on("x");
       r.behind = 4294967295u;
       return r;
     }()},
    {"staged_and_modified", "1 MM N... " + kOid + " src/lib.rs\n", with(on(""), {"src/lib.rs"}, {"src/lib.rs"})},
    {"path_with_spaces", "1 .M N... " + kOid + " a b  c.txt\n", with(on(""), {}, {"a b  c.txt"})},
    {"rename_keeps_new_name", "2 R. N... " + kOid + " R100 new name.txt\told.txt\n",
     with(on(""), {"new name.txt"}, {})},
    {"unmerged",
     "u UU N... 100644 100644 100644 100644 " + kHash + " " + kHash + " " + kHash + " conflicted file.txt\n",
     with(on(""), {}, {}, {}, {"conflicted file.txt"})},
    {"untracked_folder_and_crlf", "? dir/\r\n? a b\r\n", with(on(""), {}, {}, {"dir/", "a b"})},
    {"last_line_without_newline", "# branch.head dev", on("dev")},
    {"quoted_name_kept", "? \"caf\\303\\251\"\n", with(on(""), {}, {}, {"\"caf\\303\\251\""})},
    {"short_lines", "1 \n2 M\nu UU x\n# branch.head\n? \n", with(on(""), {"M"}, {}, {""})},
    {"ignored_and_unknown", "! ignored\nX what\n\n", on("")},
    {"later_head_wins", "# branch.head a\n# branch.head b\n", on("b")},
};

TEST(PorcelainV2, Table) {
  for (const PorcelainCase& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_porcelain_v2(row.output), row.expected);
  }
}

TEST(PorcelainV2, RendersGroupsInOrder) {
  StatusReport report = tracking("main", "origin/main", 2, 0);
  report.staged = {"src/lib.rs"};
  report.unstaged = {"README.md"};
  EXPECT_EQ(render_status_text(report),
            "On branch main (tracking origin/main, 2 ahead, 0 behind)\n\nStaged (1):\n  src/lib.rs\n\nNot staged "
            "(1):\n  README.md");

  StatusReport all = on("dev");
  all.conflicted = {"c"};
  all.staged = {"s1", "s2"};
  all.unstaged = {"u"};
  all.untracked = {"n/"};
  EXPECT_EQ(render_status_text(all),
            "On branch dev\n\nConflicted (1):\n  c\n\nStaged (2):\n  s1\n  s2\n\nNot staged (1):\n  u\n\nUntracked "
            "(1):\n  n/");
  EXPECT_EQ(render_status_text(on("main")), "On branch main\nWorking tree clean.");
}

TEST(PorcelainV2, StructuredValue) {
  StatusReport report = on("main");
  report.untracked = {"x"};
  EXPECT_EQ(status_json(report).dump(),
            R"({"ahead":0,"behind":0,"branch":"main","conflicted":[],"staged":[],"unstaged":[],"untracked":["x"],)"
            R"("upstream":null})");
  EXPECT_EQ(status_json(tracking("a", "o/a", 1, 2))["upstream"], "o/a");
}

}  // namespace
}  // namespace quorvel::tools::git
