/*
 * Tests scan_workspace, which describes a project folder both as a text report and as a matching
 * JSON object: a git summary, the detected build stacks with their commands, the top-level entries
 * and a README excerpt. A helper scans a temporary directory under a read-only policy whose root
 * is that directory, and case tables cover stack detection and the summarising of git short
 * status. A second group drives workspace_overview_call through the git fixture, covering argument
 * errors, approval for paths outside the workspace, the environment git runs with, and a hanging
 * git that only drops the Git line.
 */
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "tools/workspace_overview.hpp"

namespace quorvel::tools::workspace {
namespace {

using test::TempDir;

// The directory serves as both the scanned path and the displayed string, under the default size
// cap and a read-only policy rooted at the directory itself, so any link leaving it points outside
// every root.
Overview scan(const TempDir& dir, std::optional<std::string> summary = std::nullopt) {
  return scan_workspace(dir.path(), dir.path().string(), summary, kMaxFileBytes,
                        PolicySnapshot{{dir.path()}, PermissionProfile::ReadOnly});
}

TEST(ScanWorkspace, EmptyFolder) {
  TempDir dir;
  const Overview overview = scan(dir);
  // Without a summary there is no Git line, without markers the stack section is one fixed
  // sentence, and an empty folder leaves "Top level:" with nothing after it and no README section.
  EXPECT_EQ(overview.text, "Project: " + dir.path().string() + "\n\nNo known build system detected.\n\nTop level:");
  EXPECT_EQ(overview.structured.dump(),
            R"({"git":null,"root":")" + dir.path().string() + R"(","stacks":[],"top_level":[]})");
}

// A project with table kinds, scripts, ignore rules, hidden entries and a README, in one report.
TEST(ScanWorkspace, FixtureProjectReport) {
  TempDir dir;
  dir.dir(".git");  // the walker honours .gitignore inside a repository
  dir.file(".gitignore", "target/\n*.log\n");
  // Hidden entries such as .env, .gitignore and .git never appear in the expected top-level
  // listing.
  dir.file(".env", "SECRET=1\n");
  dir.file("Cargo.toml");
  dir.file("Dockerfile");
  // Scripts come only from the top-level "scripts" object, so the nested "deps.scripts" key adds
  // nothing; they are listed in byte order, with "Lint" before "build" before "test".
  dir.file("package.json",
           R"({"name":"x","scripts":{"test":"jest","build":"tsc","Lint":"eslint"},"deps":{"scripts":1}})");
  dir.file("yarn.lock");
  // Both yarn.lock and pnpm-lock.yaml are present, and the expected installer is pnpm.
  dir.file("pnpm-lock.yaml");
  // This folder is hidden by the "target/" ignore rule and debug.log by "*.log", so neither is
  // listed.
  dir.dir("target/debug");
  dir.file("debug.log");
  dir.dir("src");
  dir.dir("Docs");
  dir.file("b.txt");
  // The CRLF ending is stripped in the excerpt, the blank line is kept, and the final newline is
  // dropped.
  dir.file("README.md", "# Title\r\n\nSecond paragraph\n");
  const Overview overview = scan(dir, "main, clean");
  // Stacks appear as Rust, Docker, JavaScript; the top level lists directories first with a
  // trailing slash and then files, each group in byte order, so "README.md" precedes "b.txt".
  EXPECT_EQ(overview.text,
            "Project: " + dir.path().string() +
                "\nGit: main, clean"
                "\n\nRust (Cargo) (Cargo.toml)\n  build: cargo build\n  test: cargo test\n  lint: cargo clippy "
                "--all-targets\n  format: cargo fmt"
                "\n\nDocker (Dockerfile)\n  build: docker build ."
                "\n\nJavaScript / TypeScript (package.json)\n  install: pnpm install\n  script: pnpm run Lint\n  "
                "script: pnpm run build\n  script: pnpm run test"
                "\n\nTop level:\n  Docs/\n  src/\n  Cargo.toml\n  Dockerfile\n  README.md\n  b.txt\n  package.json\n  "
                "pnpm-lock.yaml\n  yarn.lock"
                "\n\nREADME (first 40 lines):\n# Title\n\nSecond paragraph");
  const auto& structured = overview.structured;
  EXPECT_EQ(structured["git"], "main, clean");
  // Index 2 is the JavaScript entry, the third stack in the report, and each of its commands is an
  // object holding a kind and a command string.
  EXPECT_EQ(structured["stacks"][2].dump(),
            R"({"commands":[{"command":"pnpm install","kind":"install"},{"command":"pnpm run Lint","kind":"script"},)"
            R"({"command":"pnpm run build","kind":"script"},{"command":"pnpm run test","kind":"script"}],)"
            R"("marker":"package.json","name":"JavaScript / TypeScript"})");
  // The nine entries match the nine lines under "Top level:" in the text.
  EXPECT_EQ(structured["top_level"].size(), 9u);
  EXPECT_EQ(structured["top_level"][0], "Docs/");
}

// Each row gives the files to create with their contents and the exact stack section expected.
struct StackCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;
  std::string stacks;  // the report between the "Project:" line and "Top level:"
};

// Unparsable JSON, a non-object "scripts", trailing data or invalid UTF-8 all keep the stack and
// its install line but list no scripts, and a duplicated "scripts" key uses the last one; for
// Python, uv.lock outranks poetry.lock, and a ".sln" file with nothing before the dot does not
// count as a solution.
const StackCase kStackCases[] = {
    {"npm_without_lock_and_bad_json",
     {{"package.json", "{not json"}},
     "JavaScript / TypeScript (package.json)\n  install: npm install"},
    {"bun_lockb",
     {{"package.json", "{}"}, {"bun.lockb", ""}},
     "JavaScript / TypeScript (package.json)\n  install: bun install"},
    {"scripts_not_an_object",
     {{"package.json", R"({"scripts":["a"]})"}},
     "JavaScript / TypeScript (package.json)\n  install: npm install"},
    {"last_scripts_wins",
     {{"package.json", R"({"scripts":{"a":1},"scripts":{"b":1}})"}},
     "JavaScript / TypeScript (package.json)\n  install: npm install\n  script: npm run b"},
    {"trailing_garbage",
     {{"package.json", R"({"scripts":{"a":1}} x)"}},
     "JavaScript / TypeScript (package.json)\n  install: npm install"},
    {"not_utf8",
     {{"package.json", "{\"scripts\":{\"\xFF\":1}}"}},
     "JavaScript / TypeScript (package.json)\n  install: npm install"},
    {"poetry",
     {{"requirements.txt", ""}, {"poetry.lock", ""}},
     "Python (requirements.txt)\n  install: poetry install\n  test: python -m pytest"},
    {"setup_py_alone",
     {{"setup.py", ""}},
     "Python (setup.py)\n  install: pip install -r requirements.txt\n  test: python -m pytest"},
    {"uv_before_poetry",
     {{"pyproject.toml", ""}, {"poetry.lock", ""}, {"uv.lock", ""}},
     "Python (pyproject.toml)\n  install: uv sync\n  test: python -m pytest"},
    {"dotnet_any_case",
     {{"App.SLN", ""}},
     ".NET (*.sln / *.csproj)\n  build: dotnet build\n  test: dotnet test\n  run: dotnet run"},
    {"dot_sln_is_no_extension", {{".sln", ""}}, "No known build system detected."},
    {"gradle_wrapper",
     {{"build.gradle.kts", ""}, {"gradlew.bat", ""}},
     "Gradle (build.gradle.kts)\n  build: ./gradlew build\n  test: ./gradlew test"},
    {"gradle_plain", {{"build.gradle", ""}}, "Gradle (build.gradle)\n  build: gradle build\n  test: gradle test"},
    {"compose_marker",
     {{"docker-compose.yml", ""}, {"go.mod", ""}},
     "Go (go.mod)\n  build: go build ./...\n  test: go test ./...\n  lint: go vet ./...\n\nDocker "
     "(docker-compose.yml)\n  build: docker build ."},
};

TEST(ScanWorkspace, DetectsStacks) {
  for (const StackCase& row : kStackCases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    for (const auto& [name, content] : row.files) dir.file(name, content);
    const std::string text = scan(dir).text;
    // With no summary, the first blank line ends the "Project:" line; so "Project: /t\n\nGo
    // (go.mod)...\n\nTop level:" gives "Go (go.mod)..." as the section.
    const std::size_t start = text.find("\n\n") + 2;
    EXPECT_EQ(text.substr(start, text.find("\n\nTop level:") - start), row.stacks);
  }
}

TEST(ScanWorkspace, TopLevelStopsAtSixty) {
  TempDir dir;
  // The names f00 to f60 are zero-padded so that byte order matches numeric order, and 61 files is
  // one more than the sixty listed.
  for (int i = 0; i < 61; ++i) dir.file(fmt::format("f{:02}", i));
  const Overview overview = scan(dir);
  // The text stops at the sixtieth name, f59, then adds an ellipsis line counting the rest, while
  // the JSON holds only the sixty listed names.
  EXPECT_TRUE(overview.text.ends_with("\n  f59\n  \u2026 and 1 more")) << overview.text;
  EXPECT_EQ(overview.structured["top_level"].size(), 60u);
}

TEST(ScanWorkspace, ReadmeChoiceAndLimits) {
  {
    TempDir dir;
    // A directory named README.md is passed over, and the next README name, README.rst, is used.
    dir.dir("README.md");
    std::string hundred;
    for (int i = 1; i <= 100; ++i) hundred += fmt::format("line {}\n", i);
    // The file has a hundred lines, only the first 40 are shown, and the last shown line has no
    // trailing newline.
    dir.file("README.rst", hundred);
    const std::string text = scan(dir).text;
    EXPECT_TRUE(text.ends_with("README (first 40 lines):\nline 1\nline 2\n" +
                               [] {
                                 std::string rest;
                                 for (int i = 3; i <= 40; ++i) rest += fmt::format("line {}{}", i, i == 40 ? "" : "\n");
                                 return rest;
                               }()))
        << text;
  }
  {
    TempDir dir;
    // A README.md that is not valid UTF-8 removes the README section entirely, and README.txt is
    // not used in its place.
    dir.file("README.md", "caf\xE9\n");
    dir.file("README.txt", "fine\n");
    EXPECT_EQ(scan(dir).text.find("README ("), std::string::npos);
  }
}

// Files named like markers that are FIFOs or devices cannot hang or flood the scan.
TEST(ScanWorkspace, SpecialFilesCountAsUnreadable) {
  TempDir dir;
  // A FIFO named package.json would block a reader, yet the expected output still names the stack
  // with only the install line and no scripts.
  ASSERT_EQ(::mkfifo((dir / "package.json").c_str(), 0600), 0);
  // A link to an endless device file is passed over, and the README section comes from README.txt
  // instead.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "README.md").c_str()), 0);
  dir.file("README.txt", "small\n");
  const std::string text = scan(dir).text;
  EXPECT_NE(text.find("JavaScript / TypeScript (package.json)\n  install: npm install\n\nTop level:"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("README (first 40 lines):\nsmall")) << text;
}

TEST(ScanWorkspace, TooLargeFilesCountAsUnreadable) {
  TempDir dir;
  dir.file("package.json", R"({"scripts":{"a":"b"}})");
  dir.file("README.md", "one\ntwo\n");
  // With a cap of 4 bytes both files are too large, so no scripts and no README section appear;
  // "p" is the text shown after "Project:".
  const Overview overview =
      scan_workspace(dir.path(), "p", std::nullopt, 4, PolicySnapshot{{dir.path()}, PermissionProfile::ReadOnly});
  EXPECT_EQ(
      overview.text,
      "Project: p\n\nJavaScript / TypeScript (package.json)\n  install: npm install\n\nTop level:\n  README.md\n  "
      "package.json");
}

// A README or package.json that is a symbolic link is read only where fs_read would read its
// target without asking: inside a workspace root, or anywhere under full access. Elsewhere it is
// left out as an unreadable file is (no later README name is tried); a link loop is no file.
TEST(ScanWorkspace, LinkedFilesAreReadOnlyWhereReadingAsksNobody) {
  struct Case {
    const char* name;
    const char* readme_target;   // relative to the project folder
    const char* package_target;  // likewise
    PermissionProfile profile;
    std::optional<std::string> readme;  // the README section's text, or none
    bool scripts;                       // whether package.json's scripts are listed
  };
  // In the loop case both links point at themselves: README falls back to README.txt, and
  // package.json names no stack at all.
  const Case cases[] = {
      {"inside the root", "docs/intro.md", "pkg/package.json", PermissionProfile::ReadOnly, "inside", true},
      {"outside every root", "../outside/notes.md", "../outside/package.json", PermissionProfile::Developer,
       std::nullopt, false},
      {"outside through an inside link", "docs/hop.md", "pkg/hop.json", PermissionProfile::ReadOnly, std::nullopt,
       false},
      {"outside under full access", "../outside/notes.md", "../outside/package.json", PermissionProfile::FullAccess,
       "outside", true},
      {"a link loop", "README.md", "package.json", PermissionProfile::ReadOnly, "fallback", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto project = dir.dir("work");
    const std::string scripts = R"({"scripts":{"leak":"x"}})";
    dir.file("work/docs/intro.md", "inside\n");
    dir.file("work/pkg/package.json", scripts);
    dir.file("outside/notes.md", "outside\n");
    dir.file("outside/package.json", scripts);
    // These links lie inside the project but resolve two levels up into the outside folder, which
    // checks that targets are judged where they finally resolve.
    std::filesystem::create_symlink("../../outside/notes.md", project / "docs/hop.md");
    std::filesystem::create_symlink("../../outside/package.json", project / "pkg/hop.json");
    dir.file("work/README.txt", "fallback\n");
    std::filesystem::create_symlink(c.readme_target, project / "README.md");
    std::filesystem::create_symlink(c.package_target, project / "package.json");

    // The policy's only root is the project folder, so the outside folder is beyond every root
    // unless the profile is full access.
    const std::string text =
        scan_workspace(project, "p", std::nullopt, kMaxFileBytes, PolicySnapshot{{project}, c.profile}).text;
    const auto heading = text.find("\n\nREADME (first 40 lines):\n");
    if (c.readme) {
      ASSERT_NE(heading, std::string::npos) << text;
      // substr(27) skips the 27-character heading "\n\nREADME (first 40 lines):\n" that was found
      // at heading.
      EXPECT_EQ(text.substr(heading).substr(27), *c.readme);
    } else {
      EXPECT_EQ(heading, std::string::npos) << text;
    }
    // The "leak" script appears only when package.json's link target may be read.
    EXPECT_EQ(text.find("script: npm run leak") != std::string::npos, c.scripts) << text;
    // The marker itself is only looked at, never read: a link to anywhere still names the stack.
    EXPECT_EQ(text.find("JavaScript / TypeScript (package.json)") != std::string::npos,
              std::string_view(c.name) != "a link loop")
        << text;
  }
}

struct SummaryCase {
  const char* name;
  std::string output;
  std::optional<std::string> summary;
};

// The text after "## " is kept as the branch part, a repeated "## " is stripped, every later
// non-empty line counts as one file, the word stays "files" even for one, CRLF endings are
// accepted, and empty output gives no summary.
const SummaryCase kSummaries[] = {
    {"clean", "## main\n", "main, clean"},
    {"ahead_and_changes", "## main...origin/main [ahead 1]\n M a\n?? b\n M c\n",
     "main...origin/main [ahead 1], 3 changed or untracked files"},
    {"one_file_stays_plural", "## dev\r\n?? x\r\n", "dev, 1 changed or untracked files"},
    {"repeated_marker", "## ## odd\n", "odd, clean"},
    {"no_trailing_newline", "## main\n M a", "main, 1 changed or untracked files"},
    {"nothing", "", std::nullopt},
};

TEST(GitSummary, Table) {
  for (const SummaryCase& row : kSummaries) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(summarise_short_status(row.output), row.summary);
  }
}

}  // namespace
}  // namespace quorvel::tools::workspace

#include "tools/git/git_fixture.hpp"

namespace quorvel::tools::workspace {
namespace {

using git::testing_support::FakeGit;
using git::testing_support::GitToolTest;

class WorkspaceOverviewTool : public GitToolTest {};

TEST_F(WorkspaceOverviewTool, GitLineFromARealRepository) {
  init_repo();
  // An empty argument object scans the repository folder, as the "Project:" line expects.
  auto clean = call(&workspace_overview_call, json::object());
  ASSERT_TRUE(clean) << text(clean);
  EXPECT_TRUE(clean->text.starts_with("Project: " + repo.string() + "\nGit: main, clean\n\n")) << clean->text;
  EXPECT_EQ((*clean->structured)["git"], "main, clean");

  scratch.file("work/a.txt", "changed\n");
  scratch.file("work/b.txt", "new\n");
  // The expected count is 2 because the ignored b.txt is not counted, and the top level lists only
  // a.txt, since b.txt is ignored and .gitignore is hidden.
  scratch.file("work/.gitignore", "b.txt\n");
  auto changed = call(&workspace_overview_call, {{"path", repo.string()}});
  ASSERT_TRUE(changed) << text(changed);
  EXPECT_EQ((*changed->structured)["git"], "main, 2 changed or untracked files");
  EXPECT_EQ((*changed->structured)["top_level"], json::array({"a.txt"}));
}

TEST_F(WorkspaceOverviewTool, NotADirectoryAndOutside) {
  const auto file = scratch.file("work/file.txt", "x");
  EXPECT_EQ(text(call(&workspace_overview_call, {{"path", file.string()}})),
            "error: " + file.string() + " is not a directory");
  // A relative path is resolved against the repository folder before the directory check.
  EXPECT_EQ(text(call(&workspace_overview_call, {{"path", "missing"}})),
            "error: " + (repo / "missing").string() + " is not a directory");
  const auto outside = scratch.dir("outside");
  // A path outside the workspace needs approval; the rejection comes back as error text after
  // exactly one request, whose summary is "Inspect" followed by the path.
  approver->set_answer(ApprovalOutcome::Rejected);
  EXPECT_EQ(text(call(&workspace_overview_call, {{"path", outside.string()}})),
            "error: the user rejected this action; do not retry it unless the user asks");
  ASSERT_EQ(approver->requests().size(), 1u);
  EXPECT_EQ(approver->requests()[0].summary, "Inspect " + outside.string());
  // Unknown fields are refused, and the message names the only accepted field.
  EXPECT_EQ(text(call(&workspace_overview_call, {{"other", 1}})),
            "error: invalid arguments: unknown field `other`, expected `path`");
}

// The tool scans with the link's policy: a README linked out of the workspace is not shown, one
// linked within it is.
TEST_F(WorkspaceOverviewTool, ReadmeLinkedOutOfTheWorkspaceIsLeftOut) {
  scratch.file("outside/notes.md", "private\n");
  scratch.file("work/docs/intro.md", "public\n");
  // An absolute link leads from the README to a file outside the workspace.
  std::filesystem::create_symlink(scratch / "outside/notes.md", repo / "README.md");
  auto outside = call(&workspace_overview_call, json::object());
  ASSERT_TRUE(outside) << text(outside);
  EXPECT_EQ(outside->text.find("README ("), std::string::npos) << outside->text;
  std::filesystem::remove(repo / "README.md");
  std::filesystem::create_symlink("docs/intro.md", repo / "README.md");
  auto inside = call(&workspace_overview_call, json::object());
  ASSERT_TRUE(inside) << text(inside);
  EXPECT_TRUE(inside->text.ends_with("README (first 40 lines):\npublic")) << inside->text;
}

TEST_F(WorkspaceOverviewTool, GitRunsWithItsOwnEnvironment) {
  // FakeGit replaces git with a script that prints only a branch line and records each run's
  // arguments and environment.
  FakeGit fake(scratch, "echo '## main'");
  auto result = call(&workspace_overview_call, json::object());
  ASSERT_TRUE(result) << text(result);
  EXPECT_EQ((*result->structured)["git"], "main, clean");
  ASSERT_EQ(fake.calls().size(), 1u);
  // Status is asked for in short form with the branch line, run in the repository through -C.
  EXPECT_EQ(fake.calls()[0], (std::vector<std::string>{"-C", repo.string(), "status", "--short", "--branch",
                                                       "--untracked-files=normal"}));
  // Runs 0 and 1 are the looks at where the repository lies and at its configuration.
  EXPECT_EQ(fake.env(2),
            "GIT_CONFIG_COUNT=4\nGIT_CONFIG_KEY_0=core.fsmonitor\nGIT_CONFIG_KEY_1=safe.bareRepository\n"
            "GIT_CONFIG_KEY_2=gc.auto\nGIT_CONFIG_KEY_3=maintenance.auto\nGIT_CONFIG_VALUE_0=false\n"
            "GIT_CONFIG_VALUE_1=explicit\nGIT_CONFIG_VALUE_2=0\nGIT_CONFIG_VALUE_3=false\nGIT_OPTIONAL_LOCKS=0\n");
}

TEST_F(WorkspaceOverviewTool, HangingGitLeavesTheLineOut) {
  FakeGit fake(scratch, "sleep 30");
  // The limit is shortened to 300 ms so the 30-second sleep is cut off, and it is reset before any
  // assertion so that a failing check cannot leave the short limit set for later tests.
  set_git_summary_limit_for_testing(std::chrono::milliseconds(300));
  auto result = call(&workspace_overview_call, json::object());
  set_git_summary_limit_for_testing(std::chrono::milliseconds(0));
  ASSERT_TRUE(result) << text(result);
  // A timeout leaves git null in the JSON and removes the Git line, while the call itself still
  // succeeds.
  EXPECT_TRUE((*result->structured)["git"].is_null());
  EXPECT_EQ(result->text.find("\nGit:"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::tools::workspace
