#pragma once
// The git runner the six git tools share: one git command in a repository folder, under a fixed
// environment and a 60-second limit, killed with its children when the limit passes or the call
// is dropped; and the step that turns a tool's `path` into that folder and authorises the action.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "policy/path_policy.hpp"
#include "tools/git/capture.hpp"
#include "tools/git/repository_files.hpp"
#include "tools/kernel_domain.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::git {

inline constexpr std::chrono::seconds kGitTimeLimit{60};

/// The output of a run that exited with code 0, each stream decoded (ill-formed UTF-8 as U+FFFD)
/// as its capture keeps it.
struct GitOutput {
  std::string out;  // standard output
  std::string err;  // standard error
};

using EnvEntry = std::pair<std::string, std::string>;

/// The configuration every git run gets through GIT_CONFIG_COUNT (after any pairs the user's own
/// environment holds), whatever the repository says: no file-system monitor program, no
/// repository found inside a `.git` folder by accident, and no automatic gc or maintenance (which
/// would start another git and its pre-auto-gc hook). Every shell child gets the same.
const std::vector<EnvEntry>& safe_git_config();

/// The variables set on top of the inherited environment for every run of the git tools, in order.
const std::vector<EnvEntry>& git_tool_environment();

/// How one run is made: the arguments after "-C dir", the variables set and the configuration
/// added on top of the inherited environment, the time limit and how standard output is kept
/// (standard error is always kept whole).
struct GitRun {
  std::filesystem::path dir;
  std::vector<std::string> args;
  std::vector<EnvEntry> environment = git_tool_environment();
  std::vector<EnvEntry> config = safe_git_config();
  std::chrono::milliseconds limit = kGitTimeLimit;
  GitCapture out = GitCapture::whole();
  /// The kernel domain git runs in, drawn around `roots` (kernel_domain.hpp). By default the read
  /// domain: reading only in `roots` and the system folders, changing nothing, no socket. A run
  /// that must read more (the look, finding where the repository's files lie) says so.
  DomainKind domain = DomainKind::Read;
  std::vector<std::filesystem::path> roots;
};

/// How a run ended when it did not fail to start.
struct GitExit {
  int code = -1;  // -1: killed by a signal
  GitOutput output;
};

/// Why a run gave no exit: it could not start or be read, an argument could not be given (it holds
/// a NUL), it ran out of time, or an output went past its cap.
struct GitRunFailure {
  enum class Kind { Start, Argument, TimedOut, TooLarge } kind = Kind::Start;
  std::string detail;  // Start: the system's text ("program not found", ...)
};

/// Runs git once: "git -C dir args...", no shell, standard input from /dev/null, in a session
/// and process group of its own that is killed whole on time-out or cancellation.
boost::asio::awaitable<Expected<GitExit, GitRunFailure>> spawn_git(GitRun run);

/// The folder a git tool's runs happen in, authorised. `unfound` holds git's reason when git
/// found no repository there (none, a broken configuration, a bare one).
struct GitDir {
  policy::ResolvedPath where;
  std::optional<std::string> unfound;
  /// The domain the tool's runs get: reading in the workspace (anywhere once the user approved
  /// it), changing it in developer unasked, none when approved or in full access.
  DomainKind domain = DomainKind::Read;
  std::vector<std::filesystem::path> roots;
  /// The hooks folder the runs get (core.hooksPath), or none for the repository's own. A run
  /// nobody was asked about, in a repository the look cleared, gets an empty folder: a hook made
  /// executable between the look and the run does not run.
  std::optional<std::filesystem::path> hooks_folder;
};

/// The tool's `path` resolved against the workspace and authorised as reading (risk read, "Read
/// git data in") or changing (risk write, "Change the git repository in") the repository. A change
/// the profile refuses is refused before git runs. Otherwise git is asked where the repository's
/// work tree and git folders lie, and any of them outside every root makes the action one outside
/// the workspace, its summary naming them; so does a repository that is not plain for commands
/// that can run `hooks` (repository_look.hpp), its summary naming the first thing found.
boost::asio::awaitable<Expected<GitDir, ToolError>> resolve_git_dir(const ToolContext& ctx, std::string tool,
                                                                    std::optional<std::string> path, bool write,
                                                                    HookReach hooks);

/// The git tools' run, in an authorised folder and its domain: a non-zero exit is "git
/// {subcommand} failed: {detail}" (trimmed standard error, or standard output when that is
/// blank); failing to start is "cannot run git (is it installed?): {}"; the limit is "git did not
/// finish within 60 seconds". Where git found no repository, nothing starts: the run fails with
/// git's reason, "git {subcommand} failed: {}", as it would have.
boost::asio::awaitable<Expected<GitOutput, ToolError>> run_git(GitDir dir, std::vector<std::string> args,
                                                               GitCapture out = GitCapture::whole());

/// The empty hooks folder unasked runs get: `no-hooks` in Quorvel's data folder, made once (mode
/// 0500), used only while it is a folder of this user's that nobody else may change and that holds
/// nothing; otherwise /dev/null, where git finds no hook either. Blocking.
std::filesystem::path empty_hooks_folder();

/// Test hook: the runner's time limit (0 restores 60 seconds).
void set_git_time_limit_for_testing(std::chrono::milliseconds limit);

}  // namespace quorvel::tools::git
