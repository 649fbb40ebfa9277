// The ignore matcher against git itself: each case builds a small repository, asks
// `git check-ignore` which paths it ignores, and walks the same tree with the walker; both must
// give the case's expected set.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "tools/fs/glob.hpp"
#include "tools/fs/ignore.hpp"
#include "tools/fs/walk.hpp"
#include "walk_support.hpp"

namespace quorvel::tools::fs {
namespace {

using testing_support::run_program;
using testing_support::write_file;

// One comparison case. `ignored` names paths without a trailing slash and may include folders that
// `paths` only implies, because the check runs over all_paths, which adds every parent folder.
struct IgnoreCase {
  // Passed to SCOPED_TRACE, so each failed assertion names its case.
  const char* what;
  // Ignore files to write: a path in the repository, or below "HOME/" for the private home.
  std::vector<std::pair<std::string, std::string>> files;
  // Paths to create and ask about; a trailing "/" makes a folder.
  std::vector<std::string> paths;
  // The ones git ignores.
  std::set<std::string> ignored;
};

// The table is built once, on the first call, and reused by every later call.
const std::vector<IgnoreCase>& cases() {
  // The table's own expectations are checked against git first, so a wrong row shows up as "git
  // disagrees" before the walker is judged by it.
  static const std::vector<IgnoreCase> table = {
      {"a slash-free pattern matches the name at any depth",
       {{".gitignore", "*.log\n"}},
       {"x.log", "a/b/y.log", "x.logs", "log"},
       {"x.log", "a/b/y.log"}},
      {"a star never crosses a slash",
       {{".gitignore", "doc/*.txt\n"}},
       {"doc/x.txt", "doc/sub/y.txt", "other/doc/z.txt"},
       {"doc/x.txt"}},
      {"leading **/ matches at any depth, including none",
       {{".gitignore", "**/gen\n"}},
       {"gen", "a/gen", "a/b/gen/", "a/b/gen/f", "a/b/gen.c"},
       {"gen", "a/gen", "a/b/gen", "a/b/gen/f"}},
      {"trailing /** matches what is inside, not the folder",
       {{".gitignore", "out/**\n"}},
       {"out/", "out/a", "out/b/c", "outer/a"},
       {"out/a", "out/b", "out/b/c"}},
      {"middle /**/ matches zero or more folders",
       {{".gitignore", "a/**/z\n"}},
       {"a/z", "a/b/z", "a/b/c/z", "b/a/z", "a/zz"},
       {"a/z", "a/b/z", "a/b/c/z"}},
      {"** that is not a whole component is a plain star",
       {{".gitignore", "x**y\nq/**r\n"}},
       {"xaby", "x/y", "q/r", "q/sr", "q/s/r"},
       {"xaby", "q/r", "q/sr"}},
      {"a leading slash anchors the pattern", {{".gitignore", "/top\n"}}, {"top", "sub/top"}, {"top"}},
      {"a slash in the middle anchors the pattern", {{".gitignore", "a/b\n"}}, {"a/b", "x/a/b"}, {"a/b"}},
      {"a trailing slash matches folders only",
       {{".gitignore", "cache/\n"}},
       {"cache/", "cache/f", "x/cache"},
       {"cache", "cache/f"}},
      {"negation re-includes, the later line wins",
       {{".gitignore", "*.txt\n!keep.txt\n!b.md\n*.md\n"}},
       {"a.txt", "keep.txt", "sub/keep.txt", "b.md"},
       {"a.txt", "b.md"}},
      {"nothing is re-included below an ignored folder",
       {{".gitignore", "dir/\n!dir/keep\n"}},
       {"dir/keep", "dir/other"},
       {"dir", "dir/keep", "dir/other"}},
      {"escapes: hash, bang, star and a comment",
       {{".gitignore", "#comment\n\\#hash\n\\!bang\n\\*lit\n"}},
       {"#comment", "#hash", "!bang", "*lit", "xlit"},
       {"#hash", "!bang", "*lit"}},
      {"trailing spaces are dropped unless escaped",
       {{".gitignore", "sp  \nesc\\ \n"}},
       {"sp", "sp ", "esc", "esc "},
       {"sp", "esc "}},
      {"bracket classes: ranges, negation, a leading ], named classes",
       {{".gitignore", "[a-c]x\n[!0-9]y\n[^a]v\n[]]w\n[[:digit:]]z\n[[:upper:][:punct:]]p\n"}},
       {"ax", "bx", "dx", "ay", "1y", "av", "bv", "]w", "5z", "az", "Ap", "_p", "ap"},
       {"ax", "bx", "ay", "bv", "]w", "5z", "Ap", "_p"}},
      {"git's space class is space, tab, CR and LF only",
       {{".gitignore", "[[:space:]]s\n"}},
       {" s", "\ts", "\vs", "as"},
       {" s", "\ts"}},
      {"a question mark is one character, never a slash",
       {{".gitignore", "?.c\nd/?\n"}},
       {"a.c", "ab.c", "d/a", "d/ab"},
       {"a.c", "d/a"}},
      {"faulty patterns never match", {{".gitignore", "[abc\n[[:nope:]]x\nbs\\\n"}}, {"[abc", "ax", "bs", "ok"}, {}},
      {"the deeper file decides",
       {{".gitignore", "*.gen\n!*.keep\n"}, {"sub/.gitignore", "!*.gen\n*.keep\n"}},
       {"a.gen", "sub/b.gen", "a.keep", "sub/b.keep"},
       {"a.gen", "sub/b.keep"}},
      {"a nested file anchors relative to its own folder",
       {{"sub/.gitignore", "/only\nx/y\n"}},
       {"only", "sub/only", "sub/deeper/only", "sub/x/y", "x/y"},
       {"sub/only", "sub/x/y"}},
      {"info/exclude applies, .gitignore outranks it",
       {{".git/info/exclude", "*.ex\n"}, {".gitignore", "!b.ex\n"}},
       {"a.ex", "b.ex", "sub/c.ex"},
       {"a.ex", "sub/c.ex"}},
      {"the global excludes file applies relative to the repository, with the lowest rank",
       {{"HOME/.config/git/ignore", "*.glob\n/rootonly\n"}, {".git/info/exclude", "!keep.glob\n"}},
       {"x.glob", "sub/y.glob", "keep.glob", "rootonly", "sub/rootonly"},
       {"x.glob", "sub/y.glob", "rootonly"}},
      {"core.excludesFile names the global file",
       {{"HOME/.gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/my-excludes ; comment\n"},
        {"HOME/my-excludes", "*.mine\n"},
        {"HOME/.config/git/ignore", "*.unused\n"}},
       {"a.mine", "a.unused"},
       {"a.mine"}},
      {"CRLF line ends and a byte-order mark",
       {{".gitignore",
         "\xEF\xBB\xBF"
         "bom\r\ncr\r\n"}},
       {"bom", "cr", "cr\r"},
       {"bom", "cr"}},
      {"a folder's name matched by a slash-free pattern hides its contents",
       {{".gitignore", "node_modules\n"}},
       {"node_modules/a/b.js", "src/node_modules/c.js", "src/node_modules.js"},
       {"node_modules", "node_modules/a", "node_modules/a/b.js", "src/node_modules", "src/node_modules/c.js"}},
  };
  return table;
}

// tree_, home_, base_ and reference_env, used below, come from ScratchTree; home_ serves as the
// home folder for the global-excludes and core.excludesFile cases.
class IgnoreMatcherAgainstGit : public testing_support::ScratchTree {};

// Every path of a case plus the folders above it, without a trailing slash.
std::set<std::string> all_paths(const IgnoreCase& c) {
  // A set, so parents shared by several paths, such as "a" for "a/b" and "a/c", are asked about
  // once.
  std::set<std::string> paths;
  for (std::string path : c.paths) {
    // The trailing slash only marks a folder to create; "a/b/gen/" becomes "a/b/gen".
    if (path.ends_with('/')) path.pop_back();
    // Each slash yields the prefix before it: for "a/b/gen" the slashes at 1 and 3 add "a" and
    // "a/b", then the full path follows.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      paths.insert(path.substr(0, slash));
    }
    paths.insert(path);
  }
  return paths;
}

TEST_F(IgnoreMatcherAgainstGit, EveryCaseAgreesWithGitCheckIgnore) {
  if (!testing_support::have_program("git")) GTEST_SKIP() << "git is not installed";
  for (const IgnoreCase& c : cases()) {
    SCOPED_TRACE(c.what);
    const auto repo = tree_ / "repo";
    // The repository and the home folder are removed before each case, so no ignore file from an
    // earlier case still applies.
    std::filesystem::remove_all(repo);
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / ".config");
    std::filesystem::create_directories(repo);
    // The repository is created before the case's files are written, because some cases write into
    // .git/info.
    ASSERT_EQ(run_program({"git", "init", "-q"}, repo.string(), reference_env()).status, 0);
    for (const auto& [path, content] : c.files) {
      // substr(5) drops the five characters of "HOME/", so "HOME/my-excludes" is written to
      // home_/my-excludes.
      if (path.starts_with("HOME/")) {
        write_file(home_ / path.substr(5), content);
      } else {
        write_file(repo / path, content);
      }
    }
    for (const std::string& path : c.paths) {
      if (path.ends_with('/')) {
        std::filesystem::create_directories(repo / path);
      } else {
        // Every listed path that is not a folder becomes a one-byte file, so both git and the
        // walker see it as a file.
        write_file(repo / path, "x");
      }
    }
    // Parent folders are asked about too, so both verdicts must agree on folders as well as files.
    const std::set<std::string> asked = all_paths(c);
    std::set<std::string> expected = c.ignored;

    // git's verdict.
    std::string query;
    // Paths are NUL-terminated because some names hold a tab, a space or a CR, which a
    // newline-separated list could not carry; -z makes git read and print the same way.
    for (const std::string& path : asked) query += path + '\0';
    write_file(base_ / "query", query);
    const auto git = run_program({"git", "check-ignore", "--no-index", "-z", "--stdin"}, repo.string(), reference_env(),
                                 (base_ / "query").string());
    // Status 1 is normal here, since git check-ignore returns 1 when nothing is ignored, as in the
    // faulty-patterns case; only -1 is rejected.
    ASSERT_NE(git.status, -1);
    std::set<std::string> by_git;
    std::stringstream git_out(git.out);
    for (std::string line; std::getline(git_out, line, '\0');) by_git.insert(line);
    EXPECT_EQ(by_git, expected) << "git disagrees with the table";

    // The walker's verdict: what it leaves out.
    WalkOptions options;
    // Hidden names stay visible, so only ignore rules decide what the walker leaves out.
    options.skip_hidden = false;
    Walker walker(repo.string(), options);
    std::set<std::string> seen;
    while (auto item = walker.next()) {
      ASSERT_TRUE(item->has_value()) << (*item).error().path;
      // Depth 0 is the repository folder itself, which has no relative path.
      if ((*item)->depth == 0) continue;
      // The +1 also drops the slash after the repository path: with repo "/t/repo", "/t/repo/a/b"
      // becomes "a/b".
      seen.insert(std::string((*item)->path.substr(repo.string().size() + 1)));
    }
    std::set<std::string> by_walker;
    // Only asked paths are judged, so entries such as .git or .gitignore do not matter. A path the
    // walker never reached, such as a file inside an ignored folder, counts as left out, which
    // matches git reporting it as ignored.
    for (const std::string& path : asked) {
      if (!seen.contains(path)) by_walker.insert(path);
    }
    EXPECT_EQ(by_walker, expected) << "the walker disagrees with the table";
  }
}

// The offset is where the unclosed bracket starts: in "a/[!" the "[" is at 2.
TEST(Glob, StrictCompileDescribesFaults) {
  const struct {
    const char* pattern;
    const char* fault;
  } faults[] = {
      {"[abc", "unclosed character class at offset 0"},
      {"a/[!", "unclosed character class at offset 2"},
      {"[[:nope:]]", "unknown character class `[:nope:]`"},
      {"tail\\", "a backslash at the end escapes nothing"},
  };
  for (const auto& f : faults) {
    auto glob = Glob::compile(f.pattern);
    ASSERT_FALSE(glob.has_value()) << f.pattern;
    EXPECT_EQ(glob.error(), f.fault);
  }
  // "[:" with no closing ":]" is not a named class, so the pattern is a valid bracket and not a
  // fault.
  EXPECT_TRUE(Glob::compile("[[:]").has_value()) << "`[:` without `:]` is a literal bracket";
}

TEST(Glob, ManyStarsStayLinear) {
  // A backtracking matcher needs years for this; the automaton answers at once.
  const auto glob = Glob::compile("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(glob.has_value());
  // 5000 'a's with no 'b' must still fail quickly.
  EXPECT_FALSE(glob->matches(std::string(5000, 'a')));
  EXPECT_TRUE(glob->matches(std::string(5000, 'a') + "b"));
  const auto deep = Glob::compile("**/a/**/a/**/a/**/a/**/b");
  ASSERT_TRUE(deep.has_value());
  std::string path;
  for (int i = 0; i < 2000; ++i) path += "a/";
  EXPECT_FALSE(deep->matches(path + "c"));
  EXPECT_TRUE(deep->matches(path + "b"));
}

// decide takes the relative path, the name and whether it is a folder. "!" makes a glob exclude,
// and the last glob that matches decides.
TEST(OverrideSet, GlobsSelectExcludeAndTheLastOneDecides) {
  auto set = OverrideSet::build({"*.ts", "!*_test.ts"});
  ASSERT_TRUE(set.has_value());
  using D = OverrideSet::Decision;
  EXPECT_EQ(set->decide("src/a.ts", "a.ts", false), D::Select);
  EXPECT_EQ(set->decide("src/a_test.ts", "a_test.ts", false), D::Exclude);
  // Once any selecting glob exists, a file that matches none of them is excluded.
  EXPECT_EQ(set->decide("src/a.js", "a.js", false), D::Exclude) << "a file no selecting glob matches";
  // A folder that matches no glob gets None, so selecting globs never stop the walk from entering
  // it.
  EXPECT_EQ(set->decide("src", "src", true), D::None) << "folders are still entered";

  auto reversed = OverrideSet::build({"!*_test.ts", "*.ts"});
  ASSERT_TRUE(reversed.has_value());
  // Here "*.ts" comes last, so it wins over the earlier exclude.
  EXPECT_EQ(reversed->decide("a_test.ts", "a_test.ts", false), D::Select);

  auto only_excludes = OverrideSet::build({"!vendor/"});
  ASSERT_TRUE(only_excludes.has_value());
  EXPECT_EQ(only_excludes->decide("vendor", "vendor", true), D::Exclude);
  // With only excluding globs there is nothing to select, so a file that matches none is left
  // undecided, not excluded.
  EXPECT_EQ(only_excludes->decide("main.c", "main.c", false), D::None);

  auto anchored = OverrideSet::build({"src/**/*.ts"});
  ASSERT_TRUE(anchored.has_value());
  // A glob with a slash is matched against the whole relative path, so "lib/src/b.ts" matches
  // nothing and, as a file, is excluded.
  EXPECT_EQ(anchored->decide("src/a/b.ts", "b.ts", false), D::Select);
  EXPECT_EQ(anchored->decide("lib/src/b.ts", "b.ts", false), D::Exclude);

  auto bad = OverrideSet::build({"*.ts", "[x"});
  ASSERT_FALSE(bad.has_value());
  // The error names the faulty glob and gives the same description as Glob::compile.
  EXPECT_EQ(bad.error().glob, "[x");
  EXPECT_EQ(bad.error().description, "unclosed character class at offset 0");
}

TEST(GitConfig, ExcludesFileSetting) {
  const struct {
    const char* config;
    std::optional<std::string> value;
  } table[] = {
      {"[core]\n\texcludesfile = /a/b\n", "/a/b"},
      {"[Core]\nExcludesFile=\"/with space/x\" # note\n", "/with space/x"},
      {"[core] excludesFile = first\n[core]\nexcludesFile = second\n", "second"},
      {"[core \"sub\"]\nexcludesFile = no\n[user]\nexcludesFile = no\n", std::nullopt},
      {"[core]\n; excludesFile = commented\nexcludesFile = a\\\\b\\tc  \n", "a\\b\tc"},
      {"[core]\nexcludesFile = split\\\nline\n", "splitline"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(parse_excludes_file_setting(row.config), row.value) << row.config;
  }
}

}  // namespace
}  // namespace quorvel::tools::fs
