// The walker: its order, depth limit, links, hidden rule, ignore files and overrides on small
// fixtures, its errors, and a differential run against `rg --files --sort path` on generated trees.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "support/unprivileged.hpp"
#include "tools/fs/walk.hpp"
#include "walk_support.hpp"

namespace quorvel::tools::fs {
namespace {

using testing_support::run_program;
using testing_support::write_file;
namespace stdfs = std::filesystem;

// Builds a tree from compact entries: "dir/", "file", "file=content", "link->target".
void build(const stdfs::path& base, const std::vector<std::string>& specs) {
  // Each entry is read in this order. "->" comes first, so a link target may contain "=" or end in
  // "/". Next, "=" marks a file with content, then a trailing "/" marks a folder, and anything
  // else becomes a file holding "x". For example, "l->d/f" makes link l pointing at the target
  // "d/f".
  for (const std::string& entry : specs) {
    if (const auto arrow = entry.find("->"); arrow != std::string::npos) {
      const stdfs::path link = base / entry.substr(0, arrow);
      stdfs::create_directories(link.parent_path());
      // The target is stored as written, so a relative target resolves from the link's own folder.
      stdfs::create_symlink(entry.substr(arrow + 2), link);
    } else if (const auto eq = entry.find('='); eq != std::string::npos) {
      write_file(base / entry.substr(0, eq), entry.substr(eq + 1));
    } else if (entry.ends_with('/')) {
      stdfs::create_directories(base / entry);
    } else {
      write_file(base / entry, "x");
    }
  }
}

// The walk below the root as lines: the relative path, "/" after a folder, "@" after a link,
// "!" and the error text for an error.
std::vector<std::string> walk_lines(const stdfs::path& root, WalkOptions options) {
  Walker walker(root.string(), std::move(options));
  std::vector<std::string> lines;
  // cut skips the root and its separator: for root "/t/s", the path "/t/s/a/y" becomes "a/y".
  const std::size_t cut = root.string().size() + 1;
  while (auto item = walker.next()) {
    if (!item->has_value()) {
      const std::string& path = item->error().path;
      // An error on the root itself has a path no longer than the root, so it prints as ".".
      lines.push_back("!" + (path.size() > cut ? path.substr(cut) : std::string(".")) + " " +
                      item->error().error.text());
      continue;
    }
    const WalkEntry& entry = **item;
    // The root is left out, so walking a lone file, or walking at depth 0, gives no lines.
    if (entry.depth == 0) continue;
    std::string line(entry.path.substr(cut));
    if (entry.kind == EntryKind::Directory) line += "/";
    if (entry.kind == EntryKind::Symlink) line += "@";
    lines.push_back(line);
  }
  return lines;
}

class WalkerTest : public testing_support::ScratchTree {};

TEST_F(WalkerTest, Scenarios) {
  struct Scenario {
    const char* what;
    std::vector<std::string> tree;
    std::string root;  // below the scratch tree
    WalkOptions options;
    std::vector<std::string> expected;
  };
  // Each of these lambdas changes one field from the defaults: max_depth, skip_hidden or the
  // override globs.
  const auto depth = [](std::size_t d) {
    WalkOptions o;
    o.max_depth = d;
    return o;
  };
  const auto with_hidden = [] {
    WalkOptions o;
    o.skip_hidden = false;
    return o;
  };
  const auto overrides = [](std::vector<std::string> globs) {
    WalkOptions o;
    // The built set is dereferenced directly, so every glob passed here must build.
    o.overrides = *OverrideSet::build(globs);
    return o;
  };
  // In the first row each folder is sorted by byte value and its contents follow it at once. "B"
  // precedes "a", and "a-" precedes "a.txt" because '-' is below '.'. Yet "a/" and its contents
  // come before "a-", even though "a/y" would sort after "a-" as a whole path. The two-byte name
  // sorts last because its first byte lies above ASCII.
  const Scenario scenarios[] = {
      {"byte order, depth-first, a folder's entries right after it",
       {"b", "B/x", "a.txt", "a/y", "a/z/w", "\xC3\xA4", "a-"},
       "",
       {},
       {"B/", "B/x", "a/", "a/y", "a/z/", "a/z/w", "a-", "a.txt", "b", "\xC3\xA4"}},
      {"the depth limit", {"a/b/c/d", "e"}, "", depth(2), {"a/", "a/b/", "e"}},
      {"depth 0 is the root alone", {"a/b"}, "", depth(0), {}},
      {"links are listed and never followed",
       {"d/f", "ld->d", "lf->d/f", "dangling->nowhere"},
       "",
       {},
       {"d/", "d/f", "dangling@", "ld@", "lf@"}},
      {"hidden entries are left out and hidden folders not entered", {".h/x", ".f", "v"}, "", {}, {"v"}},
      {"hidden entries with the hidden rule off", {".h/x", ".f", "v"}, "", with_hidden(), {".f", ".h/", ".h/x", "v"}},
      {".gitignore counts only inside a repository", {".gitignore=*.o\n", "a.o", "b.c"}, "", {}, {"a.o", "b.c"}},
      {".gitignore inside a repository", {".git/", ".gitignore=*.o\n", "a.o", "b.c"}, "", {}, {"b.c"}},
      {".ignore counts anywhere", {".ignore=*.o\n", "a.o", "b.c"}, "", {}, {"b.c"}},
      {".ignore outranks .gitignore at any depth",
       {".git/", ".ignore=!*.keep\n", "sub/.gitignore=*.keep\n", "sub/a.keep"},
       "",
       {},
       {"sub/", "sub/a.keep"}},
      {"a re-included hidden entry comes back",
       {".git/", ".gitignore=!.github/\n", ".github/w.yml", ".other/x"},
       "",
       {},
       {".github/", ".github/w.yml"}},
      {"parent folders' files count; a .gitignore above the repository does not",
       {"p/.ignore=repo/skip\n", "p/.gitignore=*.o\n", "p/repo/.git/", "p/repo/skip", "p/repo/a.o", "p/repo/keep"},
       "p/repo",
       {},
       {"a.o", "keep"}},
      {"a repository above the root: its files apply relative to its own folder",
       {"r/.git/", "r/.gitignore=sub/gen/\n*.tmp\n", "r/.git/info/exclude=/sub/x\n", "r/sub/gen/x", "r/sub/a.tmp",
        "r/sub/x", "r/sub/b"},
       "r/sub",
       {},
       {"b"}},
      {"a linked worktree reads the shared git folder's exclude file",
       {"main/.git/info/exclude=*.ex\n", "main/.git/worktrees/wt/commondir=../..\n",
        "wt/.git=gitdir: ../main/.git/worktrees/wt\n", "wt/a.ex", "wt/b"},
       "wt",
       {},
       {"b"}},
      {"overrides decide ahead of ignore files and the hidden rule",
       {".ignore=*.gen\n", "x.gen", ".env", "a.c", "b.h", "src/y.gen", "vendor/z.gen"},
       "",
       overrides({"*.gen", ".env", "!*.c", "!vendor/"}),
       {".env", "src/", "src/y.gen", "x.gen"}},
      {"ignore files off",
       {".git/", ".gitignore=*.o\n", "a.o"},
       "",
       [] {
         WalkOptions o;
         o.use_ignore_files = false;
         return o;
       }(),
       {"a.o"}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    // Each scenario gets a freshly emptied "s" folder, so trees from earlier rows cannot mix in.
    const stdfs::path base = tree_ / "s";
    stdfs::remove_all(base);
    stdfs::create_directories(base);
    build(base, s.tree);
    // An empty root means the scenario folder itself. Otherwise the walk starts below it, where
    // the parent folders' ignore files still apply.
    EXPECT_EQ(walk_lines(s.root.empty() ? base : base / s.root, s.options), s.expected);
  }
}

TEST_F(WalkerTest, RootAndMetadata) {
  build(tree_, {"f=hello", "l->f"});
  // A missing root is one error naming it.
  Walker missing((tree_ / "nope").string(), {});
  // A missing root yields exactly one error item carrying the root path, then nothing.
  auto first = missing.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().path, (tree_ / "nope").string());
  EXPECT_EQ(first->error().error.text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(missing.next().has_value());

  // A file as the root is yielded alone; trailing slashes of a folder root are dropped.
  EXPECT_EQ(walk_lines(tree_ / "f", {}), std::vector<std::string>{});
  // The two trailing slashes are stripped, so the root entry's path equals tree_ exactly.
  Walker walker(tree_.string() + "//", {});
  auto root = walker.next();
  ASSERT_TRUE(root && root->has_value());
  EXPECT_EQ((*root)->path, tree_.string());
  EXPECT_EQ((*root)->kind, EntryKind::Directory);
  auto file = walker.next();
  ASSERT_TRUE(file && file->has_value());
  EXPECT_EQ((*file)->name, "f");
  // metadata() describes the entry just returned: 5 bytes for "hello".
  ASSERT_TRUE(walker.metadata().has_value());
  EXPECT_EQ(walker.metadata()->st_size, 5);
  auto link = walker.next();
  ASSERT_TRUE(link && link->has_value());
  EXPECT_EQ((*link)->kind, EntryKind::Symlink);
  EXPECT_TRUE(S_ISLNK(walker.metadata()->st_mode)) << "the link itself, not its target";
}

TEST_F(WalkerTest, AFolderThatCannotBeOpenedIsListedThenReportedWithItsPath) {
  // Mode 0 below blocks only a process without permission overrides, so the test needs the
  // unprivileged run.
  if (test::rerun_as_unprivileged()) return;
  build(tree_, {"a/x", "locked/secret", "z"});
  ::chmod((tree_ / "locked").c_str(), 0);
  std::string out;
  for (const std::string& line : walk_lines(tree_, {})) out += line + "\n";
  // The folder entry comes first, then its failed open as "!" with the relative path, and the walk
  // then continues with z.
  EXPECT_EQ(out, "a/\na/x\nlocked/\n!locked Permission denied (os error 13)\nz\n");
}

TEST_F(WalkerTest, DeepTreesWalkOnPastTheOpenFolderLimit) {
  // Beyond a few dozen levels folders are closed once read and reached by path instead.
  stdfs::path deep = tree_;
  // Sixty nested "d" folders put the files at depth 61 from tree_.
  for (int i = 0; i < 60; ++i) deep /= "d";
  // The .ignore at the bottom must still hide drop.o, and as a hidden file it is not listed
  // either, so only keep remains.
  build(deep, {"keep=12345", "drop.o", ".ignore=*.o\n"});
  Walker walker(tree_.string(), {});
  std::vector<std::string> bottom;
  std::int64_t keep_size = -1;
  while (auto item = walker.next()) {
    ASSERT_TRUE(item->has_value()) << item->error().path << ": " << item->error().error.text();
    if ((*item)->depth == 61) {
      bottom.emplace_back((*item)->name);
      // metadata() still works for entries reached past the open-folder limit, and keep's size is
      // 5.
      if ((*item)->name == "keep") keep_size = walker.metadata()->st_size;
    }
  }
  EXPECT_EQ(bottom, std::vector<std::string>{"keep"});
  EXPECT_EQ(keep_size, 5);
}

// ---- The differential run against ripgrep ----

// A random tree with ignore files, repositories and links, built from a seed.
class TreeGenerator {
 public:
  // The same seed always yields the same tree, so a failing seed can be rebuilt.
  explicit TreeGenerator(unsigned seed) : rng_(seed) {}

  void make(const stdfs::path& top, const stdfs::path& home) {
    const stdfs::path root = top / "root";
    stdfs::create_directories(root);
    const int repo = pick(4);  // 0, 1: repository at the root; 2: at the parent; 3: none
    if (repo <= 1) stdfs::create_directories(root / ".git" / "info");
    if (repo == 2) stdfs::create_directories(top / ".git" / "info");
    if (repo <= 1 && chance(50)) write_file(root / ".git" / "info" / "exclude", patterns());
    // A parent's file gets "root/" as its anchor so that anchored lines still point into the
    // walked root.
    if (repo == 2 && chance(50)) write_file(top / ".git" / "info" / "exclude", patterns("root/"));
    if (chance(40)) write_file(top / ".gitignore", patterns("root/"));
    if (chance(30)) write_file(top / ".ignore", patterns("root/"));
    // ripgrep matches the global file against the path as given on its command line, git
    // relative to the repository: only patterns without a slash read the same in both.
    if (chance(50)) write_file(home / ".config" / "git" / "ignore", patterns("", /*slash_free=*/true));
    fill(root, 0);
  }

 private:
  // chance(40) is true for picks 0-39 out of 0-99, that is, for 40 percent of calls.
  bool chance(int percent) { return pick(100) < percent; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Draws one to four lines from the pool, which includes negations, a comment, a blank line,
  // trailing spaces and character classes.
  std::string patterns(const std::string& anchor = "", bool slash_free = false) {
    static const char* const pool[] = {"*.log",       "!keep.log", "build/", "/out",      "a/**",     "**/z",  "*.o",
                                       "c.*",         "!*.rs",     "*.rs",   ".h",        "!.h",      "!.cfg", "B",
                                       "[ab]",        "e?rs",      "z/",     "!z",        "sub*",     "!sub2", "a b",
                                       "**/build/**", "d/*.txt",   "*/e.rs", "[!a-c]*.o", "\xC3\xA4", "!*/",   "*",
                                       "#comment",    "",          "x.o  ",  "/a/b",      "out/"};
    std::string text;
    for (int n = pick(4) + 1; n > 0; --n) {
      std::string p = pool[pick(static_cast<int>(std::size(pool)))];
      // continue still runs --n, so a skipped line shortens the file, which may even end up empty.
      if (slash_free && p.find('/') != std::string::npos) continue;
      // Anchored lines in a parent's file name the root's folder.
      if (!anchor.empty() && p.starts_with('/')) p = "/" + anchor + p.substr(1);
      text += p + "\n";
    }
    return text;
  }

  void fill(const stdfs::path& dir, int depth) {
    static const char* const names[] = {"a",  "b",     "B",       "c.txt", "d.log",    "e.rs",     "_x",
                                        "z",  "build", "out",     "x.o",   "keep.log", "\xC3\xA4", "a b",
                                        ".h", ".cfg",  "bad\xFF", "sub1",  "sub2",     "d",        "Z.log"};
    // One to six picks per folder; a name that already exists is skipped.
    for (int n = pick(6) + 1; n > 0; --n) {
      const stdfs::path path = dir / names[pick(static_cast<int>(std::size(names)))];
      // symlink_status counts a dangling link as existing, so a link is never overwritten.
      if (stdfs::exists(stdfs::symlink_status(path))) continue;
      const int what = pick(10);
      // Folders are made only below depth 4, which bounds the tree.
      if (what < 4 && depth < 4) {
        stdfs::create_directories(path);
        fill(path, depth + 1);
      } else if (what == 4) {
        // "." links a name to its own folder, a loop the walker must list but never follow.
        stdfs::create_symlink(chance(50) ? "." : "missing", path);  // a link to its folder, or dangling
      } else {
        write_file(path, "x");
      }
    }
    // Subfolders may get a .gitignore, any folder may get a .ignore, and subfolders may also get a
    // nested .git that starts a new repository.
    if (depth > 0 && chance(25)) write_file(dir / ".gitignore", patterns());
    if (chance(15)) write_file(dir / ".ignore", patterns());
    if (depth > 0 && chance(8)) stdfs::create_directories(dir / ".git");  // a nested repository
  }

  std::mt19937 rng_;
};

// Compares the walker with `rg --files --sort path` on 40 seeds, each under four flag
// combinations: hidden on or off, and ignore files on or off.
TEST_F(WalkerTest, AgreesWithRipgrepOnGeneratedTrees) {
  if (!testing_support::have_program("rg")) GTEST_SKIP() << "ripgrep is not installed";
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const stdfs::path top = tree_ / ("t" + std::to_string(seed));
    // The global ignore file is removed before each seed, so one seed's file cannot affect the
    // next.
    stdfs::remove_all(home_ / ".config" / "git");
    TreeGenerator(seed).make(top, home_);
    const stdfs::path root = top / "root";
    for (const bool hidden : {false, true}) {
      for (const bool ignore : {true, false}) {
        SCOPED_TRACE(::testing::Message()
                     << "seed " << seed << (hidden ? " --hidden" : "") << (ignore ? "" : " --no-ignore"));
        std::vector<std::string> argv = {"rg", "--files", "--sort", "path"};
        if (hidden) argv.push_back("--hidden");
        if (!ignore) argv.push_back("--no-ignore");
        argv.push_back(root.string());
        // rg runs in top with the private home and no system git configuration. It prints paths
        // prefixed by the root as given, so the walker's full paths compare directly.
        const auto rg = run_program(argv, top.string(), reference_env());
        ASSERT_NE(rg.status, -1);
        std::vector<std::string> expected;
        std::stringstream lines(rg.out);
        for (std::string line; std::getline(lines, line);) expected.push_back(line);

        WalkOptions options;
        options.skip_hidden = !hidden;
        options.use_ignore_files = ignore;
        Walker walker(root.string(), options);
        std::vector<std::string> files;
        while (auto item = walker.next()) {
          ASSERT_TRUE(item->has_value()) << item->error().path;
          // Only files below the root are counted, since rg --files lists only files.
          if ((*item)->kind == EntryKind::File && (*item)->depth > 0) files.emplace_back((*item)->path);
        }
        if (files != expected) {
          // On a mismatch, the first differing index is found and every ignore and exclude file
          // under top is printed, so the case can be checked by hand.
          std::size_t at = 0;
          while (at < files.size() && at < expected.size() && files[at] == expected[at]) ++at;
          std::string ignore_files;
          for (const auto& entry : stdfs::recursive_directory_iterator(top)) {
            const std::string name = entry.path().filename().string();
            if (name == ".gitignore" || name == ".ignore" || name == "exclude") {
              std::ifstream in(entry.path());
              ignore_files +=
                  entry.path().string() + ":\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
            }
          }
          FAIL() << "first difference at " << at << ": walker " << (at < files.size() ? files[at] : "(end)") << ", rg "
                 << (at < expected.size() ? expected[at] : "(end)") << "\n"
                 << ignore_files;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::tools::fs
