// The command policy's word lists. Program names are lower case (they are compared with the
// lower-cased program name); arguments and git subcommands are compared exactly as written.
#include "policy/command_tables.hpp"

namespace quorvel::policy::detail {
namespace {

// In this order: a name in two lists gets the first list's reason.
constexpr RiskyCategory kRiskyCategories[] = {
    {"deletes files", {"rm", "del", "erase", "rd", "rmdir", "remove-item", "ri", "clear-content"}},
    {"uses the network", {"curl", "wget", "invoke-webrequest", "iwr", "invoke-restmethod", "irm", "scp", "ssh", "ftp"}},
    {"downloads and runs a package", {"npx", "pnpx", "bunx", "uvx", "pipx"}},
    {"stops processes", {"kill", "taskkill", "stop-process", "pkill", "killall"}},
    {"shuts down or restarts the computer", {"shutdown", "restart-computer", "stop-computer", "logoff"}},
    {"changes system configuration",
     {"reg", "regedit", "set-itemproperty", "sc", "net", "netsh", "schtasks", "set-executionpolicy", "bcdedit",
      "diskpart", "format", "format-volume"}},
    {"starts programs outside Quorvel's control", {"runas", "sudo", "start-process", "start", "invoke-command", "icm"}},
    // "get-childitem env:" holds a space, so only a program token written in quotes matches it.
    {"can reveal secrets in environment variables", {"env", "printenv", "set", "get-childitem env:", "export"}},
    {"starts a nested shell", {"powershell", "pwsh", "cmd", "bash", "sh", "zsh", "wsl"}},
    // In POSIX shells fc edits and runs earlier command lines (in cmd it compares files).
    {"re-runs commands from the shell history", {"fc"}},
};

// find counts as read-only once its primaries that delete, write or run commands have been ruled
// out (see kRiskyArguments).
constexpr std::string_view kReadOnlyPrograms[] = {
    "cat",
    "date",
    "dir",
    "du",
    "echo",
    "file",
    "find",
    "findstr",
    "gc",
    "gci",
    "get-childitem",
    "get-command",
    "get-content",
    "get-date",
    "get-item",
    "get-itemproperty",
    "get-location",
    "grep",
    "head",
    "hostname",
    "less",
    "ls",
    "measure-object",
    "more",
    "pwd",
    "rg",
    "select-object",
    "select-string",
    "sort",
    "sort-object",
    "stat",
    "tail",
    "test-path",
    "tree",
    "type",
    "uniq",
    "wc",
    "where",
    "where-object",
    "which",
    "whoami",
    "write-host",
    "write-output",
};

constexpr std::string_view kDevelopmentPrograms[] = {
    "bun",         "cargo",     "cmake",   "copy",    "copy-item", "cp",          "deno",        "dotnet",   "eslint",
    "go",          "gradle",    "gradlew", "java",    "javac",     "jest",        "make",        "md",       "mkdir",
    "move",        "move-item", "mv",      "mvn",     "new-item",  "ni",          "ninja",       "node",     "npm",
    "pip",         "pip3",      "pnpm",    "poetry",  "prettier",  "py",          "pytest",      "python",   "python3",
    "rename-item", "ruff",      "rustc",   "rustfmt", "rustup",    "set-content", "add-content", "out-file", "tsc",
    "touch",       "uv",        "vite",    "yarn",    "zig",
};

// Only these programs answer a lone version argument, and only in these forms. Elsewhere the same
// word can be an operand or another option: `rm version` deletes a file, `python -v` starts a
// verbose interpreter, `sort -V` sorts, `sh version` runs a script.
constexpr VersionForms kVersionForms[] = {
    // Risky programs.
    {"rm", {"--version"}},
    {"rmdir", {"--version"}},
    {"curl", {"-V", "--version"}},
    {"wget", {"-V", "--version"}},
    {"ssh", {"-V"}},
    {"uvx", {"--version"}},
    {"pipx", {"--version"}},
    {"pkill", {"-V", "--version"}},
    {"killall", {"-V", "--version"}},
    {"sudo", {"-V", "--version"}},
    {"env", {"--version"}},
    {"printenv", {"--version"}},
    {"pwsh", {"-v", "-V", "-version", "--version"}},
    {"bash", {"--version"}},
    {"zsh", {"--version"}},
    // Read-only programs.
    {"cat", {"--version"}},
    {"date", {"--version"}},
    {"dir", {"--version"}},
    {"du", {"--version"}},
    {"file", {"-v", "--version"}},
    {"find", {"-version", "--version"}},
    {"grep", {"-V", "--version"}},
    {"head", {"--version"}},
    {"hostname", {"-V", "--version"}},
    {"less", {"-V", "--version"}},
    {"ls", {"--version"}},
    {"more", {"-V", "--version"}},
    {"rg", {"-V", "--version"}},
    {"sort", {"--version"}},
    {"stat", {"--version"}},
    {"tail", {"--version"}},
    {"tree", {"--version"}},
    {"uniq", {"--version"}},
    {"wc", {"--version"}},
    {"whoami", {"--version"}},
    // Development programs.
    {"bun", {"-v", "--version"}},
    {"cargo", {"-V", "--version", "version"}},
    {"cmake", {"-version", "--version"}},
    {"cp", {"--version"}},
    {"deno", {"-V", "--version"}},
    {"dotnet", {"--version"}},
    {"eslint", {"-v", "--version"}},
    {"go", {"version"}},
    {"gradle", {"-v", "--version"}},
    {"gradlew", {"-v", "--version"}},
    {"java", {"-version", "--version"}},
    {"javac", {"-version", "--version"}},
    {"jest", {"-v", "--version"}},
    {"make", {"-v", "--version"}},
    {"mkdir", {"--version"}},
    {"mv", {"--version"}},
    {"mvn", {"-v", "-version", "--version"}},
    {"ninja", {"--version"}},
    {"node", {"-v", "--version"}},
    {"npm", {"-v", "--version", "version"}},
    {"pip", {"-V", "--version"}},
    {"pip3", {"-V", "--version"}},
    {"pnpm", {"-v", "--version"}},
    {"poetry", {"-V", "--version"}},
    {"prettier", {"-v", "--version"}},
    {"py", {"-V", "--version"}},
    {"pytest", {"-V", "--version"}},
    {"python", {"-V", "--version"}},
    {"python3", {"-V", "--version"}},
    {"ruff", {"-V", "--version"}},
    {"rustc", {"-V", "--version"}},
    {"rustfmt", {"-V", "--version"}},
    {"rustup", {"-V", "--version"}},
    {"tsc", {"-v", "--version"}},
    {"touch", {"--version"}},
    {"uv", {"-V", "--version"}},
    {"vite", {"-v", "--version"}},
    {"yarn", {"-v", "--version"}},
    {"zig", {"version"}},
    {"git", {"-v", "--version", "version"}},
};

constexpr std::string_view kWritesFiles = "writes files";
constexpr std::string_view kRunsPrograms = "runs other programs";
constexpr std::string_view kRunsPackage = "downloads and runs a package";
constexpr std::string_view kChangesSystem = "changes system configuration";

constexpr RiskyArgument kRiskyArguments[] = {
    {"find", ArgumentTest::Word, {"-exec", "-execdir", "-ok", "-okdir", "-delete"}, "deletes or runs commands"},
    {"find", ArgumentTest::Word, {"-fprint", "-fprint0", "-fprintf", "-fls"}, kWritesFiles},
    {"sort", ArgumentTest::Option, {"-o", "--output"}, kWritesFiles},
    {"sort", ArgumentTest::Option, {"--compress-program"}, kRunsPrograms},
    // uniq INPUT OUTPUT writes OUTPUT.
    {"uniq",
     ArgumentTest::SecondOperand,
     {"-f", "-s", "-w", "--skip-fields", "--skip-chars", "--check-chars"},
     kWritesFiles},
    // -R writes 00Tree.html into every folder at the -L depth.
    {"tree", ArgumentTest::Option, {"-o", "-R"}, kWritesFiles},
    {"rg", ArgumentTest::Option, {"--pre"}, kRunsPrograms},
    // less runs an initial command given as +cmd; ! and | hand text to a shell.
    {"less", ArgumentTest::PlusCommand, {"!", "|"}, kRunsPrograms},
    {"less", ArgumentTest::Option, {"-o", "-O", "--log-file", "--LOG-FILE"}, kWritesFiles},
    {"file", ArgumentTest::Option, {"-C", "--compile"}, kWritesFiles},
    // A lesskey file can set LESSOPEN and other commands less runs.
    {"less", ArgumentTest::Option, {"-k", "--lesskey-file", "--lesskey-src"}, kRunsPrograms},
    {"rg", ArgumentTest::Option, {"--hostname-bin"}, kRunsPrograms},
    // The package runners' subcommands do what npx, pnpx, bunx and uvx do (pipx is risky whole).
    {"npm", ArgumentTest::Subcommand, {"exec"}, kRunsPackage},
    {"npm", ArgumentTest::Subcommand, {"x"}, kRunsPackage},
    {"pnpm", ArgumentTest::Subcommand, {"dlx"}, kRunsPackage},
    {"pnpm", ArgumentTest::Subcommand, {"exec"}, kRunsPackage},
    {"yarn", ArgumentTest::Subcommand, {"dlx"}, kRunsPackage},
    {"bun", ArgumentTest::Subcommand, {"x"}, kRunsPackage},
    {"uv", ArgumentTest::Subcommand, {"tool", "run"}, kRunsPackage},
    // Given a time or a name, these set the system clock or the host name.
    {"date", ArgumentTest::Option, {"-s", "--set"}, kChangesSystem},
    {"date", ArgumentTest::SettingOperand, {"-d", "--date", "-f", "--file", "-r", "--reference"}, kChangesSystem},
    {"hostname", ArgumentTest::Option, {"-F", "--file", "-b", "--boot"}, kChangesSystem},
    {"hostname", ArgumentTest::SettingOperand, {}, kChangesSystem},
};

constexpr GitRule kGitRules[] = {
    // Subcommands that only read.
    {"log", GitTest::Always, {}, GitOutcome::Read},
    {"diff", GitTest::Always, {}, GitOutcome::Read},
    {"show", GitTest::Always, {}, GitOutcome::Read},
    {"grep", GitTest::Always, {}, GitOutcome::Read},
    {"help", GitTest::Always, {}, GitOutcome::Read},
    {"blame", GitTest::Always, {}, GitOutcome::Read},
    {"status", GitTest::Always, {}, GitOutcome::Read},
    {"ls-tree", GitTest::Always, {}, GitOutcome::Read},
    {"version", GitTest::Always, {}, GitOutcome::Read},
    {"ls-files", GitTest::Always, {}, GitOutcome::Read},
    {"describe", GitTest::Always, {}, GitOutcome::Read},
    {"shortlog", GitTest::Always, {}, GitOutcome::Read},
    {"cat-file", GitTest::Always, {}, GitOutcome::Read},
    {"rev-parse", GitTest::Always, {}, GitOutcome::Read},
    {"reflog", GitTest::FirstOperand, {"expire", "delete", "drop"}, GitOutcome::High, "rewrites repository data"},
    {"reflog", GitTest::Always, {}, GitOutcome::Read},
    // With one of these tag lists or verifies (git refuses them beside the creating options, and
    // has no -r); -a creates an annotated tag.
    {"tag", GitTest::NoArguments, {}, GitOutcome::Read},
    {"tag", GitTest::AnyWord, {"-l", "--list", "-r", "-v", "-vv"}, GitOutcome::Read},
    {"tag", GitTest::Always, {}, GitOutcome::Write},
    // A listing option never lowers what a changing option or a branch name does: with a name,
    // -v and -vv create the branch.
    {"branch",
     GitTest::AnyOption,
     {"-D", "--delete", "-d", "-M", "-C", "--force", "-f"},
     GitOutcome::High,
     "deletes or overwrites branches"},
    {"branch", GitTest::NoArguments, {}, GitOutcome::Read},
    {"branch",
     GitTest::AnyOption,
     {"-m", "--move", "-c", "--copy", "-u", "--set-upstream-to", "--unset-upstream", "--edit-description"},
     GitOutcome::Write},
    {"branch", GitTest::AnyWordNoOperand, {"-l", "--list", "-a", "-r", "-v", "-vv"}, GitOutcome::Read},
    {"branch", GitTest::Always, {}, GitOutcome::Write},
    {"stash", GitTest::FirstArgument, {"list", "show"}, GitOutcome::Read},
    {"stash", GitTest::FirstArgument, {"drop", "clear"}, GitOutcome::High, "discards stashed changes"},
    {"stash", GitTest::Always, {}, GitOutcome::Write},
    {"reset", GitTest::AnyOption, {"--hard", "--merge", "--keep"}, GitOutcome::High, "discards uncommitted changes"},
    {"reset", GitTest::Always, {}, GitOutcome::Write},
    {"checkout", GitTest::AnyOption, {"--", ".", "-f", "--force"}, GitOutcome::High, "can discard uncommitted changes"},
    {"checkout", GitTest::Always, {}, GitOutcome::Write},
    // restore changes the working tree unless only the index is named.
    {"restore",
     GitTest::AnyOption,
     {"--", ".", "-f", "--force", "-W", "--worktree"},
     GitOutcome::High,
     "can discard uncommitted changes"},
    {"restore", GitTest::AnyWord, {"-S", "--staged"}, GitOutcome::Write},
    {"restore", GitTest::Always, {}, GitOutcome::High, "can discard uncommitted changes"},
    {"remote", GitTest::NoOperand, {}, GitOutcome::Read},
    {"remote", GitTest::FirstOperand, {"show", "get-url"}, GitOutcome::Read},
    {"remote", GitTest::Always, {}, GitOutcome::Unknown},
    {"config", GitTest::AnyWord, {"--get", "--get-all", "--list", "-l"}, GitOutcome::Read},
    {"config", GitTest::Always, {}, GitOutcome::Unknown},
    // Subcommands that change the local repository.
    {"mv", GitTest::Always, {}, GitOutcome::Write},
    {"rm", GitTest::Always, {}, GitOutcome::Write},
    {"am", GitTest::Always, {}, GitOutcome::Write},
    {"add", GitTest::Always, {}, GitOutcome::Write},
    {"pull", GitTest::Always, {}, GitOutcome::Write},
    {"init", GitTest::Always, {}, GitOutcome::Write},
    {"merge", GitTest::Always, {}, GitOutcome::Write},
    {"fetch", GitTest::Always, {}, GitOutcome::Write},
    {"clone", GitTest::Always, {}, GitOutcome::Write},
    {"apply", GitTest::Always, {}, GitOutcome::Write},
    {"notes", GitTest::Always, {}, GitOutcome::Write},
    {"commit", GitTest::Always, {}, GitOutcome::Write},
    {"switch", GitTest::Always, {}, GitOutcome::Write},
    {"rebase", GitTest::Always, {}, GitOutcome::Write},
    {"revert", GitTest::Always, {}, GitOutcome::Write},
    {"worktree", GitTest::Always, {}, GitOutcome::Write},
    {"submodule", GitTest::Always, {}, GitOutcome::Write},
    {"cherry-pick", GitTest::Always, {}, GitOutcome::Write},
    // Subcommands that always need approval.
    {"push", GitTest::Always, {}, GitOutcome::High, "publishes commits to a remote"},
    {"clean", GitTest::Always, {}, GitOutcome::High, "deletes untracked files"},
    {"gc", GitTest::Always, {}, GitOutcome::High, "rewrites repository data"},
    {"prune", GitTest::Always, {}, GitOutcome::High, "rewrites repository data"},
    {"replace", GitTest::Always, {}, GitOutcome::High, "rewrites repository data"},
    {"update-ref", GitTest::Always, {}, GitOutcome::High, "rewrites repository data"},
    {"filter-branch", GitTest::Always, {}, GitOutcome::High, "rewrites repository data"},
    {"filter-repo", GitTest::Always, {}, GitOutcome::High, "rewrites repository data"},
};

// Checked against git 2.39 (GIT_TRACE names the builtin it runs): `--shallow-file=x` and `-Cdir`
// are unknown options there, `--exec-path` alone prints a folder and `-v rm x` runs `version`.
constexpr GitGlobalOption kGitGlobalOptions[] = {
    {"-C", GitGlobalForm::NextValue},
    {"-c", GitGlobalForm::NextValue},
    {"--shallow-file", GitGlobalForm::NextValue},
    {"--git-dir", GitGlobalForm::Value},
    {"--work-tree", GitGlobalForm::Value},
    {"--namespace", GitGlobalForm::Value},
    {"--super-prefix", GitGlobalForm::Value},
    {"--config-env", GitGlobalForm::Value},
    {"--exec-path", GitGlobalForm::EqualsValueElseEnds},
    {"--list-cmds", GitGlobalForm::EqualsValueEnds},
    {"--html-path", GitGlobalForm::Ends},
    {"--man-path", GitGlobalForm::Ends},
    {"--info-path", GitGlobalForm::Ends},
    {"-p", GitGlobalForm::Flag},
    {"--paginate", GitGlobalForm::Flag},
    {"-P", GitGlobalForm::Flag},
    {"--no-pager", GitGlobalForm::Flag},
    {"--no-replace-objects", GitGlobalForm::Flag},
    {"--bare", GitGlobalForm::Flag},
    {"--literal-pathspecs", GitGlobalForm::Flag},
    {"--glob-pathspecs", GitGlobalForm::Flag},
    {"--noglob-pathspecs", GitGlobalForm::Flag},
    {"--icase-pathspecs", GitGlobalForm::Flag},
    {"--no-optional-locks", GitGlobalForm::Flag},
    {"-v", GitGlobalForm::Subcommand, "version"},
    {"--version", GitGlobalForm::Subcommand, "version"},
    {"-h", GitGlobalForm::Subcommand, "help"},
    {"--help", GitGlobalForm::Subcommand, "help"},
};

// The names these options take come from standard input or from a file, given as "-" or as a
// file inside the workspace alike: the file's contents are what cannot be checked.
constexpr std::string_view kReadsNamesFromInput = "reads file names from input";
constexpr RiskyArgument kNameListOptions[] = {
    {"sort", ArgumentTest::Option, {"--files0-from"}, kReadsNamesFromInput},
    {"wc", ArgumentTest::Option, {"--files0-from"}, kReadsNamesFromInput},
    {"du", ArgumentTest::Option, {"--files0-from"}, kReadsNamesFromInput},
    {"find", ArgumentTest::Word, {"-files0-from"}, kReadsNamesFromInput},
    {"file", ArgumentTest::Option, {"-f", "--files-from"}, kReadsNamesFromInput},
    {"tar", ArgumentTest::Option, {"-T", "--files-from"}, kReadsNamesFromInput},
    {"rsync", ArgumentTest::Option, {"--files-from"}, kReadsNamesFromInput},
    {"cpio", ArgumentTest::Option, {"-o", "-p", "--create", "--pass-through"}, kReadsNamesFromInput},
    {"zip", ArgumentTest::Option, {"-@", "--names-stdin"}, kReadsNamesFromInput},
    {"git", ArgumentTest::Option, {"--stdin", "--stdin-paths", "--pathspec-from-file"}, kReadsNamesFromInput},
};

// Configuration given on the command line can name a pager, an editor, hooks or aliases, and
// --exec-path picks where git finds its own programs.
constexpr GitOption kGitOptionsBeforeSubcommand[] = {
    {"", {"-c", "--config-env", "--exec-path"}, "can run other programs"},
};

constexpr GitOption kGitRepositoryOptions = {"", {"--git-dir", "--work-tree"}, kOtherRepository};

constexpr GitOption kGitOptionsAfterReadSubcommand[] = {
    {"", {"--output"}, kWritesFiles},
    {"", {"--ext-diff"}, kRunsPrograms},
    // In grep, -O opens the matching files in the given program (in diff and log it reads an
    // order file).
    {"grep", {"-O", "--open-files-in-pager"}, kRunsPrograms},
};

}  // namespace

std::span<const RiskyCategory> risky_categories() { return kRiskyCategories; }
std::span<const std::string_view> read_only_programs() { return kReadOnlyPrograms; }
std::span<const std::string_view> development_programs() { return kDevelopmentPrograms; }
std::span<const VersionForms> version_forms() { return kVersionForms; }
std::span<const RiskyArgument> risky_arguments() { return kRiskyArguments; }
std::span<const GitRule> git_rules() { return kGitRules; }
std::span<const GitGlobalOption> git_global_options() { return kGitGlobalOptions; }
std::span<const RiskyArgument> name_list_options() { return kNameListOptions; }
std::span<const GitOption> git_options_before_subcommand() { return kGitOptionsBeforeSubcommand; }
std::span<const GitOption> git_options_after_read_subcommand() { return kGitOptionsAfterReadSubcommand; }
const GitOption& git_repository_options() { return kGitRepositoryOptions; }

}  // namespace quorvel::policy::detail
