#pragma once
// shell_run: runs one command line in a shell to completion, inside a job, and answers with its
// exit code, how long it took and what it printed. Anything still running at the time limit is
// stopped with its whole tree; the answer then points to process_start.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/args.hpp"
#include "tools/process/shells.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::process {

struct RunArgs {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<ShellKind> shell;
};

inline constexpr std::uint64_t kDefaultTimeoutSecs = 120;
inline constexpr std::uint64_t kMaxTimeoutSecs = 1800;

/// How long the answer waits for the output pipes once the job is closed: a descendant that
/// escaped the job (or an uncontained one) may hold them open for ever.
inline constexpr std::chrono::milliseconds kReaderGrace{2000};

/// The time limit a call asked for, as used: 120 when absent, at least 1 and at most 1800.
std::uint64_t clamp_timeout_secs(std::optional<std::uint64_t> asked);

asio::awaitable<ToolCallResult> shell_run_call(const ToolContext& context, json arguments);

/// Adds the shell_run definition to the registry.
void shell_run_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::process

namespace quorvel::tools {

template <>
struct RecordSpec<process::RunArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = process::RunArgs;
    return std::make_tuple(
        field("command", &A::command, "Command line to run."),
        field("cwd", &A::cwd, "Working directory. Defaults to the first workspace root.").with_default(),
        field("timeout_secs", &A::timeout_secs,
              "Seconds before the command and everything it started are stopped. Defaults to\n120, at most 1800.")
            .with_default(),
        field("shell", &A::shell, "Shell to use: `powershell` (default on Windows), `cmd` or `sh`."));
  }
};

}  // namespace quorvel::tools
