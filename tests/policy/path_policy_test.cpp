/*
 * Tests the workspace path policy: `resolve_path`, `canonicalize_path` and
 * `check_path_components`. Each test runs against a temporary tree built by the fixture: a
 * workspace root `w`, sibling folders `wx` and `w2`, an `outside` folder, and links of every kind.
 * Most tests are tables of inputs. Each input is resolved against the given roots, and the test
 * compares either the exact error text or the canonical path together with the inside-workspace
 * flag. The helper functions build the expected error messages, which quote the input between
 * backticks exactly as it was passed, padding included.
 */
#include "policy/path_policy.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quorvel::policy {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Expected refusal for UNC, device-namespace, root-relative, drive, `~` forms and for special
// files such as devices, FIFOs and sockets.
std::string unsupported(const std::string& input) {
  return "`" + input + "` uses a network, device or drive-relative form, which is not allowed";
}
// Expected refusal for reserved names, as the cases show: a trailing dot or space, `...`, device
// names like AUX or COM1 with any extension, and a NUL byte.
std::string reserved(const std::string& input) { return "`" + input + "` contains a reserved or ambiguous file name"; }
// Expected refusal for a colon inside a component, such as `a.txt:stream` or `1:x`.
std::string stream(const std::string& input) {
  return "`" + input + "` addresses an alternate data stream, which is not allowed";
}
// Expected refusal when `..` follows a component that does not exist, so the file system cannot
// say what its parent is.
std::string traversal(const std::string& input) {
  return "`" + input + "` uses `..` below a directory that does not exist";
}

// A workspace root `w` beside an `outside` folder and a sibling `wx`, with links of every kind.
class PathPolicy : public ::testing::Test {
 protected:
  // If the ASSERT fails, SetUp returns before `root` is set, and gtest skips the test body.
  void SetUp() override {
    tree.file("w/a.txt", "a");
    tree.dir("w/sub/deep");
    tree.file("wx/f.txt");
    tree.file("outside/secret.txt", "s");
    tree.dir("w2");
    // Link targets are relative to the link's own folder, so `../outside` from `w/out` reaches
    // `tree/outside`. The three `dangle` links point at missing targets: one relative, one
    // absolute, and one a folder.
    fs::create_directory_symlink("../outside", tree / "w/out");
    fs::create_symlink("../outside/new.txt", tree / "w/dangle");
    fs::create_symlink((tree / "outside/abs.txt").string(), tree / "w/dangle_abs");
    fs::create_symlink("../outside/newdir", tree / "w/dangle_dir");
    fs::create_symlink("sub/new.txt", tree / "w/inner");
    // `chain` reaches `outside/chained.txt` through `hop`, testing a chain of two links. `loop`
    // points at itself, so following it fails with ELOOP.
    fs::create_symlink("hop", tree / "w/chain");
    fs::create_symlink("../outside/chained.txt", tree / "w/hop");
    fs::create_symlink("loop", tree / "w/loop");
    fs::create_symlink("../../outside/rel.txt", tree / "w/sub/rel");
    // The target climbs with `..` out of a missing folder, so the link itself is a traversal case.
    fs::create_symlink("missing/../../x", tree / "w/bad");
    // `zero` and `fifo` are special files reached from inside `w`. The FIFO is only created, never
    // opened.
    fs::create_symlink("/dev/zero", tree / "w/zero");
    ASSERT_EQ(::mkfifo((tree / "w/fifo").c_str(), 0600), 0);
    root = tree / "w";
  }

  // Absolute text of a path below the temporary folder, used to build expected inputs and
  // messages.
  std::string at(std::string_view relative) const { return (tree / relative).string(); }

  test::TempDir tree;
  fs::path root;
};

TEST_F(PathPolicy, RefusesEachForbiddenFormWithItsText) {
  struct Case {
    std::string input;
    std::string text;
  };
  const std::string t = tree.path().string();
  const std::vector<Case> cases = {
      {"", "the path is empty"},
      {"   ", "the path is empty"},
      {"\u3000\t\n", "the path is empty"},
      {"//server/share", unsupported("//server/share")},
      {"\\\\server\\share\\x", unsupported("\\\\server\\share\\x")},
      {"\\\\?\\C:\\x", unsupported("\\\\?\\C:\\x")},
      {"\\\\.\\COM1", unsupported("\\\\.\\COM1")},
      {"/\\x", unsupported("/\\x")},
      {"  //x ", unsupported("  //x ")},  // the error quotes the text as it was passed
      {"\\x", unsupported("\\x")},        // root-relative
      {"\\a:b", stream("\\a:b")},         // names are checked first
      {"C:\\x", unsupported("C:\\x")},
      {"c:/x", unsupported("c:/x")},
      {"C:x", unsupported("C:x")},
      {"C:", unsupported("C:")},
      {"~", unsupported("~")},
      {"~/notes.txt", unsupported("~/notes.txt")},
      {"~root/x", unsupported("~root/x")},
      {"a.txt:stream", stream("a.txt:stream")},
      {t + "/w/x:y/z", stream(t + "/w/x:y/z")},
      {"1:x", stream("1:x")},
      {"name.", reserved("name.")},
      {"dir /x", reserved("dir /x")},
      {"...", reserved("...")},
      {"AUX.json", reserved("AUX.json")},
      {"sub/con.txt", reserved("sub/con.txt")},
      {"Com1.log", reserved("Com1.log")},
      {"nul .txt", reserved("nul .txt")},
      {"lpt9", reserved("lpt9")},
      {"a\0b"s, reserved("a\0b"s)},  // a NUL byte would cut every system call short
      {"missing/../a.txt", traversal("missing/../a.txt")},
      {t + "/w/missing/more/../../a.txt", traversal(t + "/w/missing/more/../../a.txt")},
      {"bad", traversal("bad")},  // a dangling link whose target climbs out of a missing folder
      {t + "/w/a.txt/..", "cannot resolve `" + t + "/w/a.txt/..`: no part of the path exists"},
      {"loop", "cannot resolve `loop`: Too many levels of symbolic links (os error 40)"},
      {"/dev/zero", unsupported("/dev/zero")},
      {"/dev/null", unsupported("/dev/null")},
      {"zero", unsupported("zero")},
      {"fifo", unsupported("fifo")},  // refused from its metadata: opening it would block
  };
  // The streamed `resolved->path` runs only when the assertion fails, and then a value exists to
  // print.
  for (const auto& c : cases) {
    const auto resolved = resolve_path({root}, c.input);
    ASSERT_FALSE(resolved.has_value()) << ::testing::PrintToString(c.input) << " -> " << resolved->path;
    EXPECT_EQ(resolved.error().text(), c.text) << ::testing::PrintToString(c.input);
  }
}

TEST_F(PathPolicy, ResolvesToCanonicalPathsAndTellsInsideFromOutside) {
  struct Case {
    std::string input;
    std::string path;  // below the temporary folder
    bool inside;
  };
  const std::string t = tree.path().string();
  const std::vector<Case> cases = {
      {"a.txt", "w/a.txt", true},
      {"  a.txt\u00A0", "w/a.txt", true},  // padding is trimmed
      {t + "/w/a.txt", "w/a.txt", true},
      {"\t" + t + "/w/a.txt  ", "w/a.txt", true},
      {".", "w", true},
      {t + "/w", "w", true},  // the root itself is inside
      {t + "/w/", "w", true},
      {"sub\\deep\\.\\..\\new.txt", "w/sub/new.txt", true},  // backslashes separate too
      {"sub/deep/../../a.txt", "w/a.txt", true},             // existing/existing/../x
      {"new/newer/file.txt", "w/new/newer/file.txt", true},  // missing names are appended
      {"console", "w/console", true},
      {"COM10.txt", "w/COM10.txt", true},
      {"..", "", false},
      {"../wx/f.txt", "wx/f.txt", false},
      {t + "/wx", "wx", false},  // a sibling sharing the root's prefix
      {t + "/wx/new.txt", "wx/new.txt", false},
      {t + "/w2/x", "w2/x", false},
      {"out/secret.txt", "outside/secret.txt", false},  // an existing link to outside
      {"out/../w/a.txt", "w/a.txt", true},              // `..` is taken after the link, as the kernel does
      {"dangle", "outside/new.txt", false},             // dangling links are followed
      {"dangle_abs", "outside/abs.txt", false},
      {"dangle_dir/x/y", "outside/newdir/x/y", false},
      {"sub/rel", "outside/rel.txt", false},  // relative to the link's own folder
      {"chain", "outside/chained.txt", false},
      {"inner", "w/sub/new.txt", true},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_path({root}, c.input);
    ASSERT_TRUE(resolved.has_value()) << ::testing::PrintToString(c.input) << ": " << resolved.error().text();
    // An empty `path` stands for the temporary folder itself, which is where `..` from `w` leads.
    // Example: `sub\deep\.\..\new.txt` splits on backslashes, `.` drops out, `..` climbs to `sub`,
    // and the missing `new.txt` is appended, giving `w/sub/new.txt`.
    EXPECT_EQ(resolved->path, c.path.empty() ? tree.path() : tree.path() / c.path) << ::testing::PrintToString(c.input);
    EXPECT_EQ(resolved->inside_workspace, c.inside) << ::testing::PrintToString(c.input);
  }
}

TEST_F(PathPolicy, JoinsRelativePathsToTheFirstRootAndChecksEveryRoot) {
  // Relative input joins the first root, `w2`, while an absolute path into `w` still counts as
  // inside because `w` is the second root.
  const std::vector<fs::path> roots = {tree / "w2", root};
  auto relative = resolve_path(roots, "x.txt");
  ASSERT_TRUE(relative.has_value());
  // `ResolvedPath` equality compares both the path and the inside flag.
  EXPECT_EQ(*relative, (ResolvedPath{tree / "w2/x.txt", true}));
  auto second = resolve_path(roots, at("w/a.txt"));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->inside_workspace);

  // A root of `/` contains every absolute path, including `outside`.
  auto everywhere = resolve_path({"/"}, at("outside/secret.txt"));
  ASSERT_TRUE(everywhere.has_value());
  EXPECT_TRUE(everywhere->inside_workspace);
}

TEST_F(PathPolicy, WithoutRootsRelativePathsAreRefusedAndAbsoluteOnesAreOutside) {
  // The leading space is kept in the quoted input.
  auto relative = resolve_path({}, " a.txt");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().text(), "` a.txt` is relative and no workspace root is configured; use an absolute path");
  // Form checks come first: a drive form is refused as such even without roots.
  EXPECT_EQ(resolve_path({}, "C:x").error().kind(), PathError::Kind::UnsupportedForm);

  auto absolute = resolve_path({}, at("w/a.txt"));
  ASSERT_TRUE(absolute.has_value());
  // With no roots, absolute paths still resolve but are never inside.
  EXPECT_EQ(*absolute, (ResolvedPath{tree / "w/a.txt", false}));
}

TEST_F(PathPolicy, RefusesASocketAsADeviceForm) {
  const fs::path socket_path = tree / "w/sock";
  // Binding creates `w/sock` as a socket file, which is refused like the FIFO.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `sun_path` must hold the path plus its terminating NUL; `address{}` zeroes the whole buffer,
  // so the copied path needs no explicit terminator.
  ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(resolve_path({root}, "sock").error().text(), unsupported("sock"));
  ::close(fd);
}

TEST_F(PathPolicy, ReportsTheSystemReasonWhenTheExistingPartCannotBeCanonicalised) {
  // stat() reaches the folder through a short link while its real path is longer than PATH_MAX,
  // so realpath() fails on a path that exists.
  const std::string segment(200, 'd');
  fs::path deep = tree.path();
  // 15 segments of 201 characters put `deep` about 3015 characters below the temporary folder.
  for (int i = 0; i < 15; ++i) deep /= segment;
  fs::create_directories(deep);
  fs::create_directory_symlink(deep, tree / "w/short");
  std::string relative = "short";
  for (int i = 0; i < 10; ++i) relative += "/" + segment;
  // These 10 more segments lie below `deep`, so their real path runs to roughly 5025 characters,
  // past Linux's PATH_MAX of 4096. Reached through `w/short`, the same folders stay near 2010
  // characters.
  fs::create_directories(tree / "w" / relative);
  // The real path is too long for removal from the top, so the deep end goes through the link.
  struct Cleanup {
    // Removes, through the link, the part below `deep`, where every path stays short enough for
    // system calls. The destructor also runs when an ASSERT returns early.
    fs::path through_link;
    ~Cleanup() {
      // The `error_code` overload keeps a failing removal from throwing out of a destructor.
      std::error_code ignored;
      fs::remove_all(through_link, ignored);
    }
  } cleanup{tree / "w/short" / segment};

  const auto resolved = resolve_path({root}, relative + "/new.txt");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().kind(), PathError::Kind::Unresolvable);
  // The error names the deepest existing part, not the full input with `new.txt`.
  EXPECT_EQ(resolved.error().input(), at("w/" + relative));
  EXPECT_EQ(resolved.error().reason(), "File name too long (os error 36)");
}

TEST_F(PathPolicy, CanonicalizeResolvesLinksOrGivesTheSystemReason) {
  // `out/..` climbs from the link's target `outside`, reaching the temporary folder, and then
  // `w/./sub` leads on to `w/sub`.
  auto canonical = canonicalize_path(tree / "w/out/../w/./sub");
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(*canonical, tree / "w/sub");

  auto missing = canonicalize_path(tree / "w/nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "cannot resolve `" + at("w/nothing") + "`: No such file or directory (os error 2)");

  // `\xFF` is not valid UTF-8 and the file does not exist; the error text replaces that byte with
  // U+FFFD, whose UTF-8 form is EF BF BD.
  auto non_utf8 = canonicalize_path(tree / "w/\xFF");
  ASSERT_FALSE(non_utf8.has_value());
  EXPECT_EQ(non_utf8.error().input(), at("w/") + "\xEF\xBF\xBD");  // shown lossily
}

TEST_F(PathPolicy, AcceptsOnlyRootsThatResolvePathCanAddress) {
  // Names that only resemble device names, such as `console`, `COM10` and `con_x`, must pass.
  const std::vector<std::string> good = {"plain", "a.b", "x y", "console", "COM10", "con_x", "aux-notes.txt"};
  for (const auto& name : good) {
    const fs::path folder = tree.dir("roots/" + name);
    // Going through `w/..` checks that the result is the canonical folder, not the input as
    // written.
    auto checked = check_path_components(tree / "w/../roots" / name);
    ASSERT_TRUE(checked.has_value()) << name << ": " << checked.error().text();
    EXPECT_EQ(*checked, folder);
    // Every accepted root can be named by its absolute path and is then inside itself.
    auto resolved = resolve_path({*checked}, checked->string());
    ASSERT_TRUE(resolved.has_value()) << name << ": " << resolved.error().text();
    EXPECT_EQ(*resolved, (ResolvedPath{folder, true}));
  }

  // Each name is a legal Linux folder but is refused here: a colon, a trailing dot or space, a
  // device name with or without extension, a character from `?|*<>"\`, or a tab.
  const std::vector<std::string> bad = {"a:b",    "trail.",     "trail ",  "nul.txt",     "Aux",
                                        "con .d", "CON.tar.gz", "q?",      "x|y",         "a*",
                                        "lt<",    "gt>",        "quote\"", "back\\slash", "tab\t"};
  for (const auto& name : bad) {
    const fs::path folder = tree.dir("bad/" + name);
    auto checked = check_path_components(folder);
    ASSERT_FALSE(checked.has_value()) << name;
    EXPECT_EQ(checked.error().text(), reserved(folder.string())) << name;
  }
  // A bad name anywhere along the canonical path counts, also when reached through a link.
  fs::create_directory_symlink(tree / "bad/nul.txt", tree / "alias");
  EXPECT_EQ(check_path_components(tree / "alias").error().kind(), PathError::Kind::ReservedName);

  // Missing paths fail with the system reason, because the check canonicalises first.
  auto missing = check_path_components(tree / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "cannot resolve `" + at("gone") + "`: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvel::policy
