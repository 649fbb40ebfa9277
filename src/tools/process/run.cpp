/*
 * Runs shell_run: the command is parsed and trimmed, its working folder is resolved on the
 * blocking pool, and the line is authorized. It then runs through the chosen shell with a clamped
 * time limit and, when the profile calls for it, inside a kernel domain built on the blocking
 * pool. Output is gathered into two shared captures and composed into the answer; start and wait
 * failures become tool errors.
 */
#include "tools/process/run.hpp"

#include <fmt/format.h>

#include <memory>

#include "common/utf.hpp"
#include "platform/child_run.hpp"
#include "tools/authorize.hpp"
#include "tools/kernel_domain.hpp"
#include "tools/process/authorize_command.hpp"
#include "tools/process/capture.hpp"
#include "tools/process/child_env.hpp"
#include "tools/process/run_answer.hpp"
#include "tools/process/working_folder.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::process {

namespace {

constexpr std::string_view kName = "shell_run";

}  // namespace

// Absent gives 120; 0 becomes 1 and 5000 becomes 1800.
std::uint64_t clamp_timeout_secs(std::optional<std::uint64_t> asked) {
  return std::clamp<std::uint64_t>(asked.value_or(kDefaultTimeoutSecs), 1, kMaxTimeoutSecs);
}

asio::awaitable<ToolCallResult> shell_run_call(const ToolContext& context, json arguments) {
  auto args = parse_args<RunArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  std::string command(common::trim_white_space(args->command));
  // Trimming first means a command of only spaces is rejected here.
  if (command.empty()) co_return unexpected(ToolError::invalid_arguments("`command` is empty"));

  // The job owns a copy of the context and the moved cwd, since it runs off the coroutine on the
  // blocking pool.
  auto folder_job = [context, cwd = std::move(args->cwd)] { return working_folder(context, cwd); };
  auto resolving = run_blocking(std::move(folder_job));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  const policy::ResolvedPath folder = std::move(*resolved);

  auto asking = authorize_command(context, std::string(kName), command, folder, command_shell(args->shell));
  auto allowed = co_await std::move(asking);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  const std::uint64_t timeout_secs = clamp_timeout_secs(args->timeout_secs);
  ShellCommand shell = shell_command(args->shell.value_or(ShellKind::Sh), command);
  // Copied before shell.program is moved out, so start errors can still name the program.
  const std::string program = shell.program;

  platform::ChildRun run;
  run.options.program = std::move(shell.program);
  run.options.args = std::move(shell.args);
  run.options.environment = shell_run_environment();
  // The line runs in its profile's kernel domain: what it does that its text does not show stays
  // inside. Building the domain reads the disk (PATH folders, /run, git's configuration) and
  // may add to the environment.
  const PermissionProfile profile = context.policy ? context.policy->profile : PolicySnapshot{}.profile;
  const DomainKind kind = domain_kind(profile, StartKind::Line, *allowed);
  if (kind != DomainKind::None) {
    auto snapshot = context.policy ? context.policy : std::make_shared<const PolicySnapshot>();
    using Drawn = std::pair<std::shared_ptr<const platform::ContainmentRules>, platform::Environment>;
    // The environment is moved into the job, which may add to it, and returned with the rules;
    // both are put back into the options afterwards, as the options otherwise keep only the
    // moved-from environment.
    auto build = [kind, snapshot, environment = std::move(run.options.environment)]() mutable
        -> Expected<Drawn, ToolError> {
      auto rules = set_up_domain(kind, hold_roots(snapshot->roots), environment);
      return Drawn{std::move(rules), std::move(environment)};
    };
    auto building = run_blocking(std::move(build));
    auto built = co_await std::move(building);
    if (!built) co_return unexpected(std::move(built.error()));
    run.options.containment = std::move(built->first);
    run.options.environment = std::move(built->second);
  }
  run.options.cwd = folder.path;
  // run.limit gets the clamped seconds, so an asked 3600 runs for at most 1800.
  run.limit = std::chrono::seconds(timeout_secs);
  run.drain_limit = kReaderGrace;
  run.read_size = kPipeReadSize;
  // The captures are shared with the sinks, which the readers hold until they have finished.
  auto out_data = std::make_shared<CapturedStream>();
  auto err_data = std::make_shared<CapturedStream>();
  run.out = [out_data](std::string_view chunk) { out_data->append(chunk); };
  run.err = [err_data](std::string_view chunk) { err_data->append(chunk); };
  auto running = platform::run_to_end(std::move(run));
  auto ran = co_await std::move(running);
  if (!ran) {
    const platform::ChildRunFailure& failure = ran.error();
    // A failure while waiting is a plain message; any other failure is a start failure, reported
    // as invalid arguments only when the spawn failed at its argument step.
    if (failure.step == platform::ChildRunFailure::Step::Wait) {
      co_return unexpected(ToolError::message(fmt::format("the command failed: {}", failure.wait.text())));
    }
    // A folder that exists but cannot be entered is a start error with the system's reason.
    std::string text = fmt::format("cannot start {}: {}", program, failure.start.error.text());
    if (failure.start.step == platform::SpawnError::Step::Argument) {
      co_return unexpected(ToolError::invalid_arguments(std::move(text)));
    }
    co_return unexpected(ToolError::message(std::move(text)));
  }

  // A run that returns no status is reported as a time-out with the clamped seconds.
  std::variant<Exited, TimedOut> ending = TimedOut{timeout_secs};
  if (ran->status) {
    // Converted to seconds as a double: 1500 ms gives 1.5.
    const std::chrono::duration<double> elapsed = ran->elapsed;
    ending = Exited{ran->status->shown_code(), elapsed.count()};
  }
  const std::string out = finish_capture(*out_data);
  const std::string err = finish_capture(*err_data);
  co_return ToolOutput{compose_run_answer(ending, out, err, context.max_output_bytes), {}, std::nullopt};
}

void shell_run_definition(ToolRegistry& registry) {
  // The handler takes no session table; the annotations mark the tool destructive and open-world.
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Run command",
      .description =
          "Run a shell command to completion and return its exit code, stdout and stderr. Use it for builds, tests, "
          "linters and quick commands. For servers, watchers or interactive programs, use process_start instead. "
          "Read-only and development commands run directly; commands that delete, use the network or change the system "
          "need the user's approval.",
      .input_schema = std::make_shared<const json>(input_schema_for<RunArgs>()),
      .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = true},
      .handler = &shell_run_call,
  });
}

}  // namespace quorvel::tools::process
