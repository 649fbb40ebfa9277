// What the user's own git configuration names, and the write domain's ordinary work with a real
// home folder: the reader against git itself, the scan and its cache, and then real git, gpg,
// cargo and unshare in the kernel domains, with a home folder outside /tmp.
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../git/git_fixture.hpp"
#include "common/runtime.hpp"
#include "platform/child_run.hpp"
#include "platform/containment.hpp"
#include "platform/find_in_path.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/git/commit.hpp"
#include "tools/git/diff.hpp"
#include "tools/git/log.hpp"
#include "tools/git/status.hpp"
#include "tools/git_config_files.hpp"
#include "tools/gpg_wrapper.hpp"
#include "tools/kernel_domain.hpp"
#include "tools/process/child_env.hpp"
#include "tools/process/run.hpp"
#include "tools/workspace_overview.hpp"

namespace quorvel::tools::process {
namespace {

namespace fs = std::filesystem;
using git::testing_support::ScopedEnv;

constexpr auto kReadOnly = PermissionProfile::ReadOnly;
constexpr auto kDeveloper = PermissionProfile::Developer;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A shell line's standard output, and whether it exited with 0.
std::pair<std::string, bool> output_of(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return {out, false};
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  return {out, ::pclose(pipe) == 0};
}

// Each file of the table, read by the reader and by `git config --list`, gives the same entries
// in the same order.
TEST(GitConfigReader, ReadsWhatGitReads) {
  const char* files[] = {
      // The setup the tools meet: includes, conditional includes, exclude and attribute files.
      "[include]\n\tpath = ~/.gitconfig.local\n[includeIf \"gitdir:~/work/\"]\n\tpath = .work.inc\n"
      "[core]\n\texcludesFile = ~/.gitignore_global\n\tattributesfile = ~/.gitattributes\n",
      // Case: sections and names fold, a quoted subsection keeps its case and its escapes.
      "[Core]\n\tExcludesFile = A\n[IncludeIf \"GitDir/i:C:\\\\W\\\"o rk\"]\n\tPATH = B\n[Include.Sub]\nPath=C\n",
      // Quoting, escapes, comments, spaces between words and around the value, continued lines.
      "[a]\n  k1 = \"one ; two\" # comment\n  k2 = x  \t y ; z\n  k3 = \"  lead\" trail  \n"
      "  k4 = tab\\tnew\\nline\\\\ \\\"q\\\"\n  k5 = con\\\n  tinued\n  k6=\n  bare\n  k7 = a\"b\"c\n",
      // A byte-order mark, CR LF line ends, keys on the section's line, no newline at the end.
      "\xEF\xBB\xBF[include]\r\n\tpath = one\r\n[core] excludesFile = two\r\n; c\r\n# d\r\n[x]y=z",
      // Comment lines, blank lines, a subsection with a dot, dashes and digits in names.
      "# top\n\n[include]   ; after\n\n\tpath = first\n[includeIf \"hasconfig:remote.*.url:x\"]\n"
      "\tpath = second\n[my-sec2]\n\tkey-3 = v\n",
  };
  test::TempDir scratch;
  for (const char* text : files) {
    const fs::path file = scratch.file("config", text);
    auto [listed, ok] = output_of("git config --no-includes -f '" + file.native() + "' --list -z");
    ASSERT_TRUE(ok) << text;
    std::vector<GitConfigEntry> expected;
    for (std::size_t at = 0; at < listed.size();) {
      const std::size_t end = listed.find('\0', at);
      const std::string item = listed.substr(at, end - at);
      const std::size_t newline = item.find('\n');
      if (newline == std::string::npos) {
        expected.push_back({item, std::nullopt});
      } else {
        expected.push_back({item.substr(0, newline), item.substr(newline + 1)});
      }
      at = end + 1;
    }
    const auto read = read_git_config(text);
    ASSERT_EQ(read.size(), expected.size()) << text;
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].key, expected[i].key) << text;
      EXPECT_EQ(read[i].value, expected[i].value) << read[i].key << " in\n" << text;
    }
  }
  // git refuses the whole file at a line it cannot read; the reader keeps what came before.
  const auto broken = read_git_config("[include]\n\tpath = kept\n\tpath = \"open\n\tpath = lost\n");
  ASSERT_EQ(broken.size(), 1U);
  EXPECT_EQ(broken[0].value, "kept");
}

// The scan follows every include (whatever its condition), names regular files only, never one in
// a secret store (through a link too), and answers from its cache until a file it read changes.
TEST(UserGitConfig, NamesTheFilesTheConfigurationLeadsTo) {
  test::TempDir scratch;
  const fs::path home = scratch.dir("home");
  write(home / ".gitconfig",
        "[include]\n\tpath = ~/.gitconfig.local\n\tpath = relative.inc\n\tpath = ~/.ssh/config\n"
        "\tpath = ~/missing.inc\n\tpath = ~/folder.inc\n\tpath = ~/linked.inc\n"
        "[includeIf \"gitdir:/nowhere/\"]\n\tpath = ~/work.inc\n"
        "[core]\n\texcludesFile = ~/.gitignore_global\n\tattributesFile = in-the-repository\n");
  write(home / ".gitconfig.local", "[include]\n\tpath = ~/.config/git/local.inc\n[gpg]\n\tprogram = gpg2\n");
  write(home / ".config/git/local.inc",
        "[core]\n\tattributesFile = ~/.git-credentials\n[include]\n\tpath = ~/.gitconfig\n");
  write(home / "relative.inc", "[core]\n\tattributesFile = ~/.config/git/credentials\n");
  write(home / "work.inc", "[gpg \"openpgp\"]\n\tprogram = /usr/bin/gpg\n");
  write(home / ".gitignore_global", "*.log\n");
  write(home / ".ssh/config", "[include]\n\tpath = ~/never.inc\n");
  write(home / "never.inc", "");
  write(home / ".git-credentials", "https://u:p@example.invalid\n");
  write(home / ".config/git/credentials", "https://u:p@example.invalid\n");
  fs::create_directory(home / "folder.inc");
  fs::create_symlink(home / ".ssh/config", home / "linked.inc");

  platform::Environment environment;
  environment.set("HOME", home.native());
  environment.set("GIT_CONFIG_NOSYSTEM", "1");
  const auto answer = user_git_config(environment);
  const std::vector<fs::path> named = {home / ".gitconfig",         home / ".gitconfig.local",
                                       home / ".config/git/local.inc", home / "relative.inc",
                                       home / "work.inc",           home / ".gitignore_global"};
  EXPECT_EQ(answer->files, named);

  // Nothing changed: the same answer, no file read again.
  const std::size_t scans = user_git_config_scans_for_testing();
  EXPECT_EQ(user_git_config(environment), answer);
  EXPECT_EQ(user_git_config_scans_for_testing(), scans);
  // A file that was missing appears: read again.
  write(home / "missing.inc", "");
  auto again = user_git_config(environment);
  EXPECT_EQ(user_git_config_scans_for_testing(), scans + 1);
  EXPECT_NE(std::find(again->files.begin(), again->files.end(), home / "missing.inc"), again->files.end());

  // The variables of the child's environment place the files.
  write(home / "system.cfg", "[include]\n\tpath = system.inc\n");
  write(home / "system.inc", "");
  write(home / "global.cfg", "[core]\n\texcludesFile = ~/.gitignore_global\n");
  environment.set("GIT_CONFIG_NOSYSTEM", "0");
  environment.set("GIT_CONFIG_SYSTEM", (home / "system.cfg").native());
  environment.set("GIT_CONFIG_GLOBAL", (home / "global.cfg").native());
  EXPECT_EQ(user_git_config(environment)->files,
            (std::vector<fs::path>{home / "system.cfg", home / "system.inc", home / "global.cfg",
                                   home / ".gitignore_global"}));
}

// A home folder and a workspace outside every domain's folders (not /tmp), a repository in the
// workspace; HOME points at that home for the test.
class HomeDomain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::probe_kernel_layers().landlock_abi < 3 || !platform::probe_kernel_layers().seccomp) {
      GTEST_SKIP() << "needs Landlock ABI 3 and seccomp";
    }
    home_env_.emplace("HOME", home_.native());
    config_env_.emplace("XDG_CONFIG_HOME", (home_ / ".config").native());
    fs::create_directories(home_ / ".config");
    write(root_ / "in.txt", "inside line\n");
    sh("git init -q -b main && git add in.txt && git commit -qm one");
  }

  void TearDown() override {
    if (agent_started_) {
      [[maybe_unused]] const int status = std::system("gpgconf --kill gpg-agent");
    }
  }

  void sh(const std::string& line) {
    const std::string command = "cd '" + root_.native() + "' && " + line;
    ASSERT_EQ(std::system(command.c_str()), 0) << line;
  }
  // A throw-away key for the committer in the home folder's ~/.gnupg, held by a gpg-agent that
  // ends with the test.
  void make_signing_key() {
    fs::create_directories(home_ / ".gnupg");
    fs::permissions(home_ / ".gnupg", fs::perms::owner_all);
    agent_started_ = true;
    sh("gpg --batch --quiet --passphrase '' --quick-gen-key 'Quorvel Test <test@example.invalid>' ed25519 sign never "
       ">/dev/null 2>&1 && gpgconf --launch gpg-agent");
  }
  // `line` run in `folder` in the developer's write domain, as a line or a session gets it
  // (shell_run's environment, set_up_domain, a contained start): its output, and its exit code
  // (none when it still ran after two minutes and was ended).
  std::pair<std::string, std::optional<int>> in_write_domain(const std::string& line, const fs::path& folder) {
    platform::ChildRun run;
    run.options.program = "/bin/sh";
    run.options.args = {"-c", line};
    run.options.environment = shell_run_environment();
    run.options.containment = set_up_domain(DomainKind::Write, hold_roots({root_}), run.options.environment);
    run.options.cwd = folder;
    run.limit = std::chrono::minutes(2);
    auto output = std::make_shared<std::string>();
    run.out = [output](std::string_view chunk) { output->append(chunk); };
    run.err = run.out;
    const auto ended = runtime_.block_on(platform::run_to_end(std::move(run)));
    if (!ended) return {"cannot start: " + ended.error().start.error.text(), std::nullopt};
    return {*output, ended->status ? std::optional<int>(ended->status->shown_code()) : std::nullopt};
  }
  ToolContext context(PermissionProfile profile) {
    return test::make_tool_context(profile, {root_},
                                     std::make_shared<test::RecordingApprover>(ApprovalOutcome::Unavailable));
  }
  ToolCallResult run(const std::string& line, PermissionProfile profile) {
    return runtime_.block_on(shell_run_call(context(profile), {{"command", line}, {"timeout_secs", 120}}));
  }
  using Handler = asio::awaitable<ToolCallResult> (*)(const ToolContext&, json);
  ToolCallResult call(Handler handler, PermissionProfile profile, json arguments = json::object()) {
    return runtime_.block_on(handler(context(profile), std::move(arguments)));
  }
  static std::string text(const ToolCallResult& result) {
    return result ? result->text : "error: " + result.error().text();
  }

  test::TempDir base_{test::outside_domains()};
  fs::path home_ = base_.dir("home");
  fs::path root_ = base_.dir("work");
  std::optional<ScopedEnv> home_env_, config_env_;
  common::Runtime runtime_{2};
  bool agent_started_ = false;
};

// The setup GitHub documents and what people add to it: the git tools, workspace_overview and
// shell lines run in read-only and developer; in read-only the files the configuration names
// become readable, and nothing else in the home folder does.
TEST_F(HomeDomain, GitReadsWhatTheUserConfigurationNames) {
  write(home_ / ".gitconfig", "[include]\n\tpath = ~/.gitconfig.local\n[includeIf \"gitdir:" + root_.native() +
                                  "/\"]\n\tpath = .gitconfig.work\n[core]\n\texcludesFile = ~/.gitignore_global\n"
                                  "\tattributesFile = ~/.gitattributes_global\n");
  write(home_ / ".gitconfig.local", "[include]\n\tpath = ~/.config/git/local.inc\n# local settings\n");
  write(home_ / ".config/git/local.inc", "# included from the local file\n");
  write(home_ / ".gitconfig.work", "[log]\n\tdate = iso\n");
  write(home_ / ".gitignore_global", "*.log\n");
  write(home_ / ".gitattributes_global", "*.dat -diff\n");
  write(home_ / "private.txt", "a private line\n");
  write(home_ / ".git-credentials", "https://user:a-password@example.invalid\n");
  write(root_ / "build.log", "ignored\n");
  write(root_ / "in.txt", "inside line\nchanged\n");
  write(root_ / "blob.dat", "one\n");
  sh("git add blob.dat && git commit -qm two && echo two > blob.dat");
  // Links in the workspace to what the configuration names, and to what it does not.
  fs::create_directories(root_ / "named");
  fs::create_directories(root_ / "other");
  for (const char* name : {".gitconfig.local", ".config/git/local.inc"}) {
    fs::create_symlink(home_ / name, root_ / "named" / fs::path(name).filename());
  }
  for (const char* name : {"private.txt", ".git-credentials"}) {
    fs::create_symlink(home_ / name, root_ / "other" / fs::path(name).filename());
  }

  for (const PermissionProfile profile : {kReadOnly, kDeveloper}) {
    struct ToolRow {
      const char* tool;
      Handler handler;
      const char* shows;
    };
    const ToolRow tools[] = {
        {"git_status", &git::git_status_call, "in.txt"},
        {"git_log", &git::git_log_call, "two"},
        {"git_diff", &git::git_diff_call, "+changed"},
        {"workspace_overview", &workspace::workspace_overview_call, "\nGit: main, 4 changed"},
    };
    for (const ToolRow& row : tools) {
      const auto result = call(row.handler, profile);
      ASSERT_TRUE(result) << row.tool << ": " << text(result);
      EXPECT_NE(result->text.find(row.shows), std::string::npos) << row.tool << "\n" << result->text;
      EXPECT_EQ(result->text.find("build.log"), std::string::npos) << row.tool << "\n" << result->text;
    }
    struct LineRow {
      const char* line;
      const char* shows;
    };
    const LineRow lines[] = {
        {"git status --short", " M in.txt"},
        {"git log -1 --format=%ad%n%s", "two"},
        {"git diff", "Binary files a/blob.dat and b/blob.dat differ"},
        {"grep -R -D read -h . named", "# included from the local file"},
    };
    for (const LineRow& row : lines) {
      const auto result = run(row.line, profile);
      ASSERT_TRUE(result) << row.line << ": " << text(result);
      EXPECT_TRUE(result->text.starts_with("Exit code 0 ")) << row.line << "\n" << result->text;
      EXPECT_NE(result->text.find(row.shows), std::string::npos) << row.line << "\n" << result->text;
      EXPECT_EQ(result->text.find("build.log"), std::string::npos) << row.line << "\n" << result->text;
    }
  }
  // The rest of the home folder stays out of reach in read-only.
  for (const char* line : {"grep -R -D read -h . other", "grep -R -D read -h a- ."}) {
    const std::string shown = text(run(line, kReadOnly));
    EXPECT_TRUE(shown.starts_with("Exit code 2 ")) << line << "\n" << shown;
    EXPECT_EQ(shown.find("a private line"), std::string::npos) << line << "\n" << shown;
    EXPECT_EQ(shown.find("a-password"), std::string::npos) << line << "\n" << shown;
  }
}

// commit.gpgsign with a key that gpg-agent holds: a shell line and git_commit sign in the write
// domain, which may not change the GnuPG home.
TEST_F(HomeDomain, DeveloperSignsCommits) {
  if (!platform::find_in_path("gpg") || !platform::find_in_path("gpgconf")) GTEST_SKIP() << "needs gpg";
  make_signing_key();
  write(home_ / ".gitconfig", "[commit]\n\tgpgsign = true\n");

  write(root_ / "in.txt", "by a line\n");
  const auto line = run("git commit -q -am 'signed by a line' && git cat-file -p HEAD", kDeveloper);
  EXPECT_NE(text(line).find("gpgsig -----BEGIN PGP SIGNATURE-----"), std::string::npos) << text(line);

  write(root_ / "in.txt", "by the tool\n");
  const auto tool = call(&git::git_commit_call, kDeveloper, {{"message", "signed by the tool"}, {"all", true}});
  ASSERT_TRUE(tool) << text(tool);
  const std::string object = output_of("git -C '" + root_.native() + "' cat-file -p HEAD").first;
  EXPECT_NE(object.find("gpgsig -----BEGIN PGP SIGNATURE-----"), std::string::npos) << object;
  EXPECT_NE(object.find("signed by the tool"), std::string::npos) << object;
}

// Who signed the last commit of `repository` if its subject is `subject`: the fake signer's name
// and the arguments it was given (its signature holds both), "gnupg" for gpg's own signature,
// "failed" when git made no such commit.
struct Signer {
  std::string name;
  std::string args;
};
Signer signer_of(const fs::path& repository, const std::string& subject) {
  const std::string object = output_of("git -C '" + repository.native() + "' cat-file -p HEAD 2>/dev/null").first;
  if (!object.ends_with("\n\n" + subject + "\n")) return {"failed", ""};
  const auto field = [&](const std::string& name) {
    const std::size_t at = object.find("\n " + name + ": ");
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + name.size() + 4;
    return object.substr(start, object.find('\n', start) - start);
  };
  if (const std::string name = field("signer"); !name.empty()) return {name, field("args")};
  return {object.find("\ngpgsig -----BEGIN PGP SIGNATURE-----\n") != std::string::npos ? "gnupg" : "unsigned", ""};
}

// The program git signs with in the developer's write domain, held to git itself: for each
// configuration one repository signs a commit with git alone (no domain) and one with `git commit`
// in the domain, and the same signer signs both. The fake signers, in a folder whose name holds a
// space (and one in a folder whose name holds a line break), sign with their name and arguments;
// the one named gpg2 gets the wrapper's options in the domain, the others git's arguments as they
// are. A repository's own value counts as it does for a session the user approved, which keeps
// its domain. A `~` value is read as the git that signs reads it: as written up to git 2.50, as a
// path from 2.51 on (shown by a stand-in git that says it is 2.51 while the real git alone, older,
// fails).
TEST_F(HomeDomain, DeveloperSignsWithTheProgramGitRuns) {
  const bool have_gpg = platform::find_in_path("gpg") && platform::find_in_path("gpgconf");
  if (have_gpg) make_signing_key();
  const fs::path signers = home_ / "signing tools";
  for (const char* name : {"corp signer", "project-signer", "env-signer", "gpg2"}) {
    write(signers / name,
          "#!/bin/sh\ncat >/dev/null\necho '[GNUPG:] SIG_CREATED D 22 8 00 1797000000 0123456789ABCDEF' >&2\n"
          "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nsigner: %s\\nargs: %s\\n-----END PGP SIGNATURE-----\\n' "
          "\"${0##*/}\" \"$*\"\n");
    fs::permissions(signers / name, fs::perms::owner_all);
  }
  fs::create_directory(signers / "two\nlines");
  fs::copy_file(signers / "corp signer", signers / "two\nlines/corp signer");
  write(signers / "gpg2.inc", "[gpg \"openpgp\"]\n\tprogram = " + (signers / "gpg2").native() + "\n");

  struct Row {
    const char* name;
    const char* global;       // ~/.gitconfig
    const char* repository;   // added to the repository's own configuration
    const char* environment;  // the gpg.program of a GIT_CONFIG_COUNT pair in Quorvel's environment
    const char* signer;       // git alone
    // The version a stand-in git first on PATH says it is (it passes everything else to the real
    // git, which then runs programs with the stand-in first on PATH, as a git of that version
    // would); none: the real git. The signer in the domain, where that version reads the value
    // otherwise than the real git alone.
    const char* git_version = nullptr;
    const char* in_domain = nullptr;
  };
  const Row rows[] = {
      {"a plain global value", "[gpg]\n\tprogram = {signers}/corp signer\n", "", nullptr, "corp signer"},
      {"an include whose condition does not hold",
       "[gpg]\n\tprogram = {signers}/corp signer\n[includeIf \"gitdir:/nowhere/\"]\n\tpath = {signers}/gpg2.inc\n", "",
       nullptr, "corp signer"},
      {"an include whose condition holds",
       "[gpg]\n\tprogram = {signers}/corp signer\n[includeIf \"gitdir:{root}/\"]\n\tpath = {signers}/gpg2.inc\n", "",
       nullptr, "gpg2"},
      {"the repository's own value", "", "[gpg]\n\tprogram = {signers}/project-signer\n", nullptr, "project-signer"},
      {"the user's own GIT_CONFIG_COUNT pair", "[gpg]\n\tprogram = {signers}/corp signer\n", "",
       "{signers}/env-signer", "env-signer"},
      {"a value holding a line break", "[gpg]\n\tprogram = \"{signers}/two\\nlines/corp signer\"\n", "", nullptr,
       "corp signer"},
      {"a value with ~, which git does not expand", "[gpg]\n\tprogram = ~/signing tools/corp signer\n", "", nullptr,
       "failed"},
      {"a value with ~, which git 2.50 does not expand", "[gpg]\n\tprogram = ~/signing tools/corp signer\n", "",
       nullptr, "failed", "2.50.1"},
      {"a value with ~, which git 2.51 reads as a path", "[gpg]\n\tprogram = ~/signing tools/corp signer\n", "",
       nullptr, "failed", "2.51.0", "corp signer"},
      {"none at all", "", "", nullptr, "gnupg"},
  };
  const auto fill = [&](const char* text) {
    return fmt::format(fmt::runtime(text), fmt::arg("signers", signers.native()), fmt::arg("root", root_.native()));
  };
  const auto real_git = platform::find_in_path("git");
  ASSERT_TRUE(real_git);
  const auto stand_in_for = [&](const std::string& version) {
    const fs::path folder = base_ / ("git " + version);
    write(folder / "git", "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'git version " + version +
                              "'; exit 0; fi\nGIT_EXEC_PATH='" + folder.native() + "'\nexport GIT_EXEC_PATH\nexec '" +
                              real_git->native() + "' \"$@\"\n");
    fs::permissions(folder / "git", fs::perms::owner_all);
    return folder;
  };
  int number = 0;
  for (const Row& row : rows) {
    if (std::string_view(row.signer) == "gnupg" && !have_gpg) continue;
    write(home_ / ".gitconfig", fill(row.global));
    std::optional<ScopedEnv> count, key, value;
    if (row.environment != nullptr) {
      count.emplace("GIT_CONFIG_COUNT", "1");
      key.emplace("GIT_CONFIG_KEY_0", "gpg.program");
      value.emplace("GIT_CONFIG_VALUE_0", fill(row.environment));
    }
    const fs::path alone = root_ / ("alone-" + std::to_string(number));
    const fs::path domain = root_ / ("domain-" + std::to_string(number++));
    for (const fs::path& repository : {alone, domain}) {
      sh("git init -q '" + repository.native() + "'");
      std::ofstream(repository / ".git/config", std::ios::app) << fill(row.repository);
    }
    std::optional<ScopedEnv> path;
    if (row.git_version != nullptr) {
      path.emplace("PATH", stand_in_for(row.git_version).native() + ":" + std::getenv("PATH"));
    }
    [[maybe_unused]] const int status =
        std::system(("cd '" + alone.native() + "' && git commit -q --allow-empty -S -m signed 2>/dev/null").c_str());
    const auto [output, code] = in_write_domain("git commit -q --allow-empty -S -m signed", domain);

    const Signer by_git = signer_of(alone, "signed");
    const Signer in_domain = signer_of(domain, "signed");
    EXPECT_EQ(by_git.name, row.signer) << row.name;
    if (row.in_domain != nullptr) {
      EXPECT_EQ(in_domain.name, row.in_domain) << row.name << "\n" << output;
      continue;
    }
    EXPECT_EQ(in_domain.name, by_git.name) << row.name << "\n" << output;
    const bool takes_options = in_domain.name == "gpg" || in_domain.name == "gpg2";
    EXPECT_EQ(in_domain.args,
              (takes_options ? "--lock-never --no-random-seed-file --no-auto-check-trustdb " : "") + by_git.args)
        << row.name;
  }
}

// The wrapper never runs a program it cannot name: a gpg.program that leads back to it by another
// name (a link) fails the signature at once rather than running it again and again; and where git
// cannot read the configuration, the wrapper (run as git runs it) says so and runs nothing, not
// even the gpg on PATH.
TEST_F(HomeDomain, TheGpgWrapperRunsNoProgramItCannotName) {
  const auto wrapper = gpg_wrapper();
  ASSERT_TRUE(wrapper);
  fs::create_symlink(*wrapper, home_ / "wrapper link");
  write(home_ / ".gitconfig", "[gpg]\n\tprogram = " + (home_ / "wrapper link").native() + "\n");
  const auto [output, code] = in_write_domain("git commit -q --allow-empty -S -m looped", root_);
  EXPECT_EQ(code, 128) << output;
  EXPECT_NE(output.find("error: gpg failed to sign the data"), std::string::npos) << output;

  write(home_ / "bin/gpg", "#!/bin/sh\ntouch '" + (home_ / "gpg ran").native() + "'\n");
  fs::permissions(home_ / "bin/gpg", fs::perms::owner_all);
  write(home_ / ".gitconfig", "[gpg\n");
  const auto [said, succeeded] =
      output_of("cd '" + root_.native() + "' && echo payload | PATH='" + (home_ / "bin").native() + "':\"$PATH\" '" +
                wrapper->native() + "' --status-fd=2 -bsau key 2>&1");
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(said, "fatal: bad config line 1 in file " + (home_ / ".gitconfig").native() +
                      "\ngpg-for-git: git could not tell which signing program to run\n");
  EXPECT_FALSE(fs::exists(home_ / "gpg ran"));
}

// The folder of a cargo toolchain's own cargo and rustc (rustup's proxies need the real home's
// ~/.rustup).
std::optional<fs::path> find_cargo() {
  std::vector<fs::path> rustup_homes;
  if (const char* given = std::getenv("RUSTUP_HOME")) rustup_homes.emplace_back(given);
  if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
    rustup_homes.push_back(fs::path(user->pw_dir) / ".rustup");
  }
  for (const fs::path& rustup : rustup_homes) {
    std::error_code error;
    std::vector<fs::path> toolchains;
    for (fs::directory_iterator entry(rustup / "toolchains", error), end; !error && entry != end;
         entry.increment(error)) {
      toolchains.push_back(entry->path());
    }
    std::sort(toolchains.rbegin(), toolchains.rend());  // stable before nightly
    for (const fs::path& toolchain : toolchains) {
      if (fs::exists(toolchain / "bin/cargo") && fs::exists(toolchain / "bin/rustc")) {
        return toolchain / "bin";
      }
    }
  }
  return std::nullopt;
}

// The first git dependency of a cargo build, into a ~/.cargo/git that did not exist.
TEST_F(HomeDomain, DeveloperFirstDownloadIntoAMissingCache) {
  const auto cargo = find_cargo();
  if (!cargo) GTEST_SKIP() << "needs a cargo toolchain";
  const fs::path dependency = base_.dir("dependency");
  write(dependency / "Cargo.toml", "[package]\nname = \"dependency\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write(dependency / "src/lib.rs", "pub fn answer() -> u32 { 42 }\n");
  ASSERT_EQ(std::system(("cd '" + dependency.native() + "' && git init -q && git add . && git commit -qm d").c_str()), 0);
  write(root_ / "Cargo.toml", "[package]\nname = \"work\"\nversion = \"0.1.0\"\nedition = \"2021\"\n[dependencies]\n"
                              "dependency = { git = \"file://" + dependency.native() + "\" }\n");
  write(root_ / "src/main.rs", "fn main() { println!(\"answer {}\", dependency::answer()); }\n");
  ASSERT_FALSE(fs::exists(home_ / ".cargo"));

  ScopedEnv path("PATH", cargo->native() + ":" + std::getenv("PATH"));
  const auto built = run("cargo run -q", kDeveloper);
  EXPECT_NE(text(built).find("answer 42"), std::string::npos) << text(built);
  EXPECT_TRUE(fs::is_directory(home_ / ".cargo/git/db"));
}

// A user namespace needs its uid_map written in /proc, which the write domain does not grant
// (README: "What the kernel holds"): a build step that makes one fails with a permission error;
// the approved line runs as it is.
TEST_F(HomeDomain, DeveloperMakesNoUserNamespaceUnasked) {
  if (!platform::find_in_path("unshare") || std::system("unshare -Ur true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "this machine makes no user namespaces";
  }
  write(root_ / "Makefile", "namespace:\n\tunshare -Ur id -u\n");
  const auto unasked = run("make -s namespace", kDeveloper);
  EXPECT_NE(text(unasked).find("cannot open /proc/self/uid_map: Permission denied"), std::string::npos)
      << text(unasked);
  const auto approved = runtime_.block_on(
      shell_run_call(test::make_tool_context(kDeveloper, {root_},
                                             std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved)),
                     {{"command", "unshare -Ur id -u"}}));
  EXPECT_TRUE(text(approved).starts_with("Exit code 0 ")) << text(approved);
}

}  // namespace
}  // namespace quorvel::tools::process
