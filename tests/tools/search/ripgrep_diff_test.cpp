// Both search tools against ripgrep on generated trees (ignore files, a repository, hidden
// entries, byte-order marks, CR LF, binary files, files without a final line end), with HOME and
// XDG_CONFIG_HOME private: search_files with `*` against `rg --files --sort path`, and
// search_content against `rg -j1 --sort path -n -S` for patterns both dialects read alike.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tools/fs/walk_support.hpp"
#include "tools/search/find_files.hpp"
#include "tools/search/search_tree.hpp"

namespace quorvel::tools::search {
namespace {

namespace stdfs = std::filesystem;
using fs::testing_support::run_program;
using fs::testing_support::write_file;

// Builds a random tree from a seed, so a seed named in a failure trace rebuilds the same tree.
// Every choice comes from one generator, so the order of calls to pick decides the whole tree;
// adding or moving a call changes every tree after it.
class TreeMaker {
 public:
  explicit TreeMaker(unsigned seed) : rng_(seed) {}

  void make(const stdfs::path& root) {
    stdfs::create_directories(root);
    // pick(100) returns 0..99, and 60 of those values are below 60. So about six trees in ten are
    // repositories, and about seven in ten of those get a .gitignore.
    if (chance(60)) {
      stdfs::create_directories(root / ".git");
      // The rules hit names that fill uses: d.log and keep.log, the build folder, and a negation
      // that brings keep.log back.
      if (chance(70)) write_file(root / ".gitignore", "*.log\nbuild/\n!keep.log\n");
    }
    // .ignore is written whether or not .git exists; its rule hides skip1.
    if (chance(30)) write_file(root / ".ignore", "skip*\n");
    fill(root, 0);
  }

 private:
  bool chance(int percent) { return pick(100) < percent; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string lines() {
    static const char* const pool[] = {"foo bar",
                                       "Foo Bar",
                                       "FOO",
                                       "x=1",
                                       "TODO: fix",
                                       "todo later",
                                       "barbaz",
                                       "",
                                       "stra\xC3\x9F"
                                       "e",
                                       "\xC3\x84rger",
                                       "  indented foo",
                                       "end1",
                                       "a.b",
                                       "baz qux",
                                       "tab\there"};
    std::string text;
    const bool crlf = chance(20);
    // pick(12) gives 0 to 11 lines, so a file can be empty unless the unterminated line below is
    // added.
    for (int n = pick(12); n > 0; --n) {
      text += pool[pick(static_cast<int>(std::size(pool)))];
      text += crlf ? "\r\n" : "\n";
    }
    if (chance(20)) text += "last without end";
    return text;
  }

  // kind is 0..19. 0 gives a file starting with NUL, 1 puts the UTF-8 mark before plain lines, and
  // 2 gives the FF FE case. The other 17 values give plain lines.
  std::string content() {
    const int kind = pick(20);
    // The length 12 keeps the whole literal; built from the bare pointer, the string would stop at
    // the leading NUL and be empty.
    if (kind == 0) return std::string("\0binary foo\n", 12);
    if (kind == 1) return "\xEF\xBB\xBF" + lines();
    if (kind == 2) {
      // After the FF FE mark, each byte of the lines becomes a two-byte unit with a zero second
      // byte.
      std::string utf16 = "\xFF\xFE";
      for (char c : lines()) {
        utf16 += c;
        utf16 += '\0';
      }
      return utf16;
    }
    return lines();
  }

  // Adds one to seven entries to dir and recurses into new folders. Folders are made only while
  // depth is below 3, so the deepest level holds only files.
  void fill(const stdfs::path& dir, int depth) {
    static const char* const names[] = {"a.txt", "b.rs", "C.md",     "d.log",   "keep.log", "build", "src",
                                        "skip1", ".hid", "\xC3\xA4", "e f.txt", "Z",        "sub",   "x.o"};
    for (int n = pick(7) + 1; n > 0; --n) {
      const stdfs::path path = dir / names[pick(static_cast<int>(std::size(names)))];
      // Names can repeat within a folder. An entry that already exists, symlink or not, is kept
      // rather than rewritten as a file or a folder.
      if (stdfs::exists(stdfs::symlink_status(path))) continue;
      if (pick(10) < 3 && depth < 3) {
        stdfs::create_directories(path);
        fill(path, depth + 1);
      } else {
        write_file(path, content());
      }
    }
  }

  std::mt19937 rng_;
};

// Trees are built below tree_, the fixture's scratch folder. A machine without rg skips these
// tests instead of failing them.
class RipgrepDiff : public fs::testing_support::ScratchTree {
 protected:
  void SetUp() override {
    ScratchTree::SetUp();
    if (!fs::testing_support::have_program("rg")) GTEST_SKIP() << "ripgrep is not installed";
  }

  // Runs rg with argv between `rg --no-config` and the root, from tree_ and with the reference
  // environment. It returns the output as lines in the form the search tools print.
  std::vector<std::string> rg(std::vector<std::string> argv, const stdfs::path& root) {
    argv.insert(argv.begin(), {"rg", "--no-config"});
    argv.push_back(root.string());
    const auto run = run_program(argv, tree_.string(), reference_env());
    // rg exits with 1 when nothing matches, so only -1 is refused and the status is not compared
    // with 0.
    EXPECT_NE(run.status, -1);
    std::vector<std::string> out;
    std::stringstream lines(run.out);
    const std::string prefix = root.string() + "/";
    for (std::string line; std::getline(lines, line);) {
      if (line == "--") continue;  // between context groups
      // rg prints CR LF lines with their CR; search_content drops it.
      if (line.ends_with('\r')) line.pop_back();
      // rg prints paths with the root as given, so removing root plus a slash leaves the relative
      // path.
      if (line.starts_with(prefix)) line.erase(0, prefix.size());
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(RipgrepDiff, SearchFilesFindsWhatRgLists) {
  for (unsigned seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const stdfs::path root = tree_ / ("t" + std::to_string(seed));
    TreeMaker(seed).make(root);
    const auto expected = rg({"--files", "--sort", "path"}, root);
    auto matcher = build_name_matcher("*");
    ASSERT_TRUE(matcher);
    // A limit of 100000 results and a budget of 1 << 24 bytes (16 MiB) are far above any generated
    // tree, so no footer cuts the list short.
    const std::string text = find_files(*matcher, root.string(), 100000, 1 << 24, false);
    std::vector<std::string> got;
    std::stringstream lines(text);
    // The listing ends at its first blank line, before the footer. Folders end in a slash and are
    // dropped, because rg --files lists only files.
    for (std::string line; std::getline(lines, line) && !line.empty();) {
      if (!line.ends_with('/')) got.push_back(line);
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_F(RipgrepDiff, SearchContentShowsWhatRgShows) {
  // The last five anchor at the start or end of the searched text, which rg takes to be the line.
  const char* const patterns[] = {"foo",
                                  "Foo",
                                  "todo",
                                  "^x",
                                  "1$",
                                  "ba[rz]",
                                  "\\bbar\\b",
                                  "o+ ",
                                  "stra\xC3\x9F"
                                  "e",
                                  "\xC3\xA4rger",
                                  "(?i)TODO|fix",
                                  "a.b",
                                  "e$",
                                  "^$",
                                  "\\AFoo",
                                  "o\\z",
                                  "(?-m)^x",
                                  "(?-m:e$)",
                                  "\\A$"};
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const stdfs::path root = tree_ / ("t" + std::to_string(seed));
    TreeMaker(seed).make(root);
    for (std::size_t index = 0; index < std::size(patterns); ++index) {
      const char* pattern = patterns[index];
      {
        // Every other pattern with two lines of context, in turn.
        const std::uint64_t context = (index + seed) % 2 == 0 ? 0 : 2;
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " pattern " << pattern << " context " << context);
        // -j1 and --sort path fix rg's order, and -n adds line numbers. -S is rg's smart case,
        // which search_content applies by default, and -e keeps the text a pattern whatever it
        // starts with.
        std::vector<std::string> args = {"-j1", "--sort", "path", "-n", "-S", "-e", pattern};
        // For seed 1, index 0 gives (0 + 1) % 2 = 1 and so two lines of context; index 1 gives 0.
        if (context > 0) args.insert(args.end(), {"-C", std::to_string(context)});
        const auto expected = rg(args, root);
        ContentQuery query;
        query.pattern = pattern;
        query.context = context;
        auto text = search_tree(query, root.string(), 1000, 1 << 24);
        ASSERT_TRUE(text) << text.error().text();
        // A cut page would give a shorter list than rg's; this check names that cause instead of
        // leaving only a mismatch.
        EXPECT_FALSE(text->ends_with("]") && text->find("more may exist") != std::string::npos);
        // Our groups as rg writes lines: "path:number:text", "path-number-text".
        std::vector<std::string> got;
        std::stringstream lines(*text);
        std::string file;
        for (std::string line; std::getline(lines, line);) {
          if (line.empty() || line.starts_with("[")) continue;
          // Result lines hold the number right-aligned in six columns, then ':' for a match or '-'
          // for context, then a space. Any other line is a file header and starts the next group.
          if (line.size() > 7 && line.starts_with(" ") && (line[6] == ':' || line[6] == '-') && line[7] == ' ') {
            const std::size_t digits = line.find_first_not_of(' ');
            // For "    12: a hit" under header src/a.ts, digits is 4, so the number is substr(4,
            // 2) = "12" and the line becomes "src/a.ts:12:a hit".
            got.push_back(file + line[6] + line.substr(digits, 6 - digits) + line[6] + line.substr(8));
          } else {
            file = line;
          }
        }
        EXPECT_EQ(got, expected);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::tools::search
