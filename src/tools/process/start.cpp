/*
 * Handles the process_start tool call: parses its arguments, resolves the working folder,
 * authorises either an interactive shell or the given command, then starts a terminal session and
 * waits for its first output. The authorisation outcome fixes the session's domain before anything
 * starts. Folder lookup and the start itself go through run_blocking. The output wait runs on the
 * coroutine. The answer is a header line naming the session, then the rendered chunk.
 */
#include "tools/process/start.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "common/utf.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/kernel_domain.hpp"
#include "tools/process/authorize_command.hpp"
#include "tools/process/child_env.hpp"
#include "tools/process/session_wait.hpp"
#include "tools/process/shells.hpp"
#include "tools/process/working_folder.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::process {

namespace {

struct StartArgs {
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> wait_secs;
  std::optional<std::string> wait_for;
  std::optional<ShellKind> shell;
};

}  // namespace

}  // namespace quorvel::tools::process

namespace quorvel::tools {

template <>
struct RecordSpec<process::StartArgs> {
  static constexpr std::string_view name = "StartArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = process::StartArgs;
    return std::make_tuple(
        field("command", &A::command,
              "Command to run, such as `npm run dev` or `python`. When omitted, an interactive\nshell is opened.")
            .with_default(),
        field("cwd", &A::cwd, "Working directory. Defaults to the first workspace root.").with_default(),
        field("wait_secs", &A::wait_secs, "Seconds to wait for initial output. Defaults to 3.").with_default(),
        field("wait_for", &A::wait_for, "Regular expression to wait for in the output, such as `Listening on`.")
            .with_default(),
        field("shell", &A::shell, "Shell to use: `powershell` (default on Windows), `cmd` or `sh`."));
  }
};

}  // namespace quorvel::tools

namespace quorvel::tools::process {

namespace {

constexpr std::string_view kName = "process_start";
constexpr std::uint64_t kDefaultWaitSecs = 3;
constexpr std::string_view kInteractiveShellLabel = "interactive shell";

// The program and its arguments for a session in `shell`: `command` as one argument, or the
// shell on its own (interactive) when there is none.
ShellCommand session_command(ShellKind shell, const std::string& command) {
  // Unlike shell_command, a PowerShell session gets neither -NonInteractive nor the prelude, and
  // an empty command starts the shell with no command argument.
  switch (shell) {
    case ShellKind::Powershell:
      if (command.empty()) return {locate_powershell().string(), {"-NoLogo", "-NoProfile"}};
      return {locate_powershell().string(), {"-NoLogo", "-NoProfile", "-Command", command}};
    case ShellKind::Cmd:
      if (command.empty()) return {"cmd.exe", {"/D"}};
      return {"cmd.exe", {"/D", "/C", command}};
    case ShellKind::Sh: break;
  }
  if (command.empty()) return {locate_posix_shell().string(), {"-i"}};
  return {locate_posix_shell().string(), {"-c", command}};
}

}  // namespace

asio::awaitable<ToolCallResult> process_start_call(std::shared_ptr<SessionTable> table, const ToolContext& context,
                                                   json arguments) {
  auto args = parse_args<StartArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));

  // The lambda copies the context and the requested cwd, so the blocking job owns its inputs; an
  // unresolvable folder ends the call before anything is authorised.
  auto folder_job = [context, cwd = args->cwd] { return working_folder(context, cwd); };
  auto resolving = run_blocking(std::move(folder_job));
  auto folder = co_await std::move(resolving);
  if (!folder) co_return unexpected(std::move(folder.error()));

  // An omitted command and a whitespace-only command both become empty, which takes the
  // interactive-shell path, e.g. "  " opens a shell.
  const std::string command(common::trim_white_space(args->command.value_or("")));
  const PermissionProfile profile = context.policy ? context.policy->profile : PolicySnapshot{}.profile;
  bool approved = true;
  if (command.empty()) {
    // An interactive shell runs whatever is typed later: high risk wherever it opens.
    auto asking = authorize(context, std::string(kName), "Open an interactive shell in", *folder, Risk::High);
    auto allowed = co_await std::move(asking);
    if (!allowed) co_return unexpected(std::move(allowed.error()));
    // approved is true only when the profile would not let a high-risk start through here without
    // asking, judged with whether the folder lies outside the workspace.
    approved = !allowed_without_asking(profile, Risk::High, !folder->inside_workspace);
  } else {
    // With no shell named, command_shell gives Unknown, so the policy judges the line under both
    // readings and the riskier counts; the result is the approval flag itself.
    auto asking = authorize_command(context, std::string(kName), command, *folder, command_shell(args->shell));
    auto allowed = co_await std::move(asking);
    if (!allowed) co_return unexpected(std::move(allowed.error()));
    approved = *allowed;
  }
  // The session's domain is fixed now: whatever is typed later runs inside it.
  const DomainKind domain = domain_kind(profile, StartKind::Session, approved);
  auto snapshot = context.policy ? context.policy : std::make_shared<const PolicySnapshot>();

  // An invalid wait_for pattern fails the call after authorisation but before any session starts.
  auto pattern = compile_wait_pattern(args->wait_for);
  if (!pattern) co_return unexpected(std::move(pattern.error()));
  // For example wait_secs 120 becomes 60 seconds, and an omitted value becomes 3 seconds.
  const auto wait = wait_duration(args->wait_secs, kDefaultWaitSecs);

  // The default shell on Linux is sh; powershell and cmd are what their names say.
  ShellCommand program = session_command(args->shell.value_or(ShellKind::Sh), command);
  SessionSpec plan;
  plan.program = std::move(program.program);
  plan.args = std::move(program.args);
  plan.label = command.empty() ? std::string(kInteractiveShellLabel) : command;
  plan.cwd = folder->path;
  plan.cwd_display = folder->display();
  plan.inside_workspace = folder->inside_workspace;
  // The policy reading keeps the shell as the call named it, Unknown when omitted, even though the
  // program above defaulted to sh.
  plan.shell = command_shell(args->shell);
  // A cancelled call does not stop a start already under way: the session then stays open.
  auto start = [table, plan = std::move(plan), command, domain, snapshot]() mutable {
    // The environment is read before the kind, because session_kind_of looks the program up
    // through this environment's PATH, or an empty PATH when it has none.
    plan.environment = session_environment();
    // The program is found as the session's shell will find it: from its folder, through its PATH.
    plan.kind = session_kind_of(command, {plan.cwd, std::string(plan.environment.get("PATH").value_or(""))});
    // The domain fixed before the job is set up here, holding the roots of the snapshot taken when
    // the call began.
    plan.containment = set_up_domain(domain, hold_roots(snapshot->roots), plan.environment);
    return start_session(*table, std::move(plan));
  };
  auto starting = run_blocking(std::move(start));
  auto started = co_await std::move(starting);
  if (!started) co_return unexpected(std::move(started.error()));
  std::shared_ptr<TerminalSession> session = std::move(*started);

  // A null pattern makes the wait end on quiet output, exit or the deadline; the wait also moves
  // the session's read cursor past what it returns.
  auto waiting = wait_for_output(session, pattern->get(), wait);
  OutputChunk chunk = co_await std::move(waiting);
  const std::string pid = session->pid ? fmt::format(", pid {}", *session->pid) : std::string();
  std::string text =
      fmt::format("Started session {}: {} in {}{}\n\n", session->id, session->label, session->cwd_display, pid);
  // The output block gets the call's full byte limit; format_session_output keeps 256 bytes of it
  // for its own lines.
  text.append(format_session_output(chunk, *session, context.max_output_bytes));
  co_return ToolOutput{std::move(text), {}, std::nullopt};
}

void process_start_definition(ToolRegistry& registry, std::shared_ptr<SessionTable> table) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Start session",
      .description = "Start a long-running or interactive program in a real terminal: dev servers, watchers, REPLs, "
                     "or an interactive shell when no command is given. Returns the session id and its first output. "
                     "Use process_send, process_read and process_stop with the id.",
      .input_schema = std::make_shared<const json>(input_schema_for<StartArgs>()),
      .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = true},
      .handler = with_table(std::move(table), &process_start_call),
  });
}

}  // namespace quorvel::tools::process
