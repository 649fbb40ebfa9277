#pragma once
// Terminal sessions: one program (a dev server, a watcher, a REPL, an interactive shell) running
// in its own pseudo terminal, kept alive between tool calls, and the table of open sessions that
// the five process tools share.
//
// Each session has one reader thread ("qv-session-{id}") that moves the program's output into a
// bounded SessionOutput and answers the program's cursor-position queries. The thread shares only
// the terminal and the output with the session, and the session stops and joins it when the
// session record goes away, so no reader thread outlives its session.
//
// Lock order: the table's lock may be held while a session is stopped (when the table goes away);
// no session lock is ever held while the table is locked otherwise, and no two locks of one
// session are held at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "platform/environment.hpp"
#include "platform/spawn.hpp"
#include "policy/command_policy.hpp"
#include "tools/process/session_kind.hpp"
#include "tools/process/session_output.hpp"
#include "tools/process/session_status.hpp"
#include "tools/process/typed_line.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::process {

inline constexpr std::size_t kMaxSessions = 16;
inline constexpr std::uint16_t kTerminalRows = 40;
inline constexpr std::uint16_t kTerminalColumns = 160;

/// What start_session starts.
struct SessionSpec {
  std::string program;  // a path or a bare name looked up in PATH
  std::vector<std::string> args;
  std::string label;  // the trimmed command, or "interactive shell"
  std::filesystem::path cwd;
  std::string cwd_display;  // the working folder as the tools show it
  bool inside_workspace = false;
  SessionKind kind = SessionKind::OtherProgram;
  /// The shell named when the session started, which reads what an interactive shell is sent.
  policy::CommandShell shell = policy::CommandShell::Unknown;
  platform::Environment environment;
  /// The kernel domain the program runs in, fixed for the session's life; none: none.
  std::shared_ptr<const platform::ContainmentRules> containment;
};

class TerminalSession {
 public:
  struct Shared;  // the terminal and the output, shared with the reader thread

  TerminalSession(std::uint32_t id, const SessionSpec& plan, platform::ChildProcess child,
                  std::shared_ptr<Shared> shared, std::thread reader);
  /// Stops the program's tree if it still runs, ends the reader thread and waits for it.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  const std::uint32_t id;
  const std::string label;
  const std::filesystem::path cwd;
  const std::string cwd_display;
  const bool inside_workspace;
  const SessionKind kind;
  const policy::CommandShell shell;
  const std::chrono::system_clock::time_point started;
  const std::optional<std::uint32_t> pid;

  const SessionOutput& output() const noexcept;

  /// The stream position up to which the tools have read the output.
  std::uint64_t cursor() const;
  void set_cursor(std::uint64_t position);

  /// The program's state, without waiting and without reaping it.
  SessionStatus status() const;

  /// Ends the program and everything it started (the job first, then the program itself). Later
  /// calls do nothing visible. Blocking: call it on the blocking pool.
  void stop();

  /// Writes typed input in one piece: no other send and no cursor answer interleaves with it.
  /// Gives up with ETIMEDOUT when the program has not taken the bytes by `deadline`. Blocking.
  Expected<void, common::IoError> write_input(std::string_view bytes, std::chrono::steady_clock::time_point deadline);

  /// The terminal's foreground process group now (tcgetpgrp on the master): the group that
  /// reads what is typed. -1 when it cannot be read.
  pid_t foreground_group() const noexcept;

  /// The interactive shell's pending command line (see typed_line.hpp).
  TypedLine typed_line() const;
  void set_typed_line(TypedLine line);

 private:
  mutable std::mutex cursor_mutex_;
  std::uint64_t cursor_ = 0;

  mutable std::mutex child_mutex_;
  platform::ChildProcess child_;
  bool stopped_ = false;

  mutable std::mutex typed_mutex_;
  TypedLine typed_;

  std::shared_ptr<Shared> shared_;
  std::thread reader_;
};

/// The open sessions, shared by the process tools' handlers; one per process.
class SessionTable {
 public:
  SessionTable() = default;
  /// Stops every session still open, in id order.
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  /// The session, or "there is no session {}; process_list shows the open sessions".
  Expected<std::shared_ptr<TerminalSession>, ToolError> lookup(std::uint32_t id) const;
  /// Takes the session out of the table; null when there is none.
  std::shared_ptr<TerminalSession> remove(std::uint32_t id);
  /// Every open session, in id order.
  std::vector<std::shared_ptr<TerminalSession>> snapshot() const;

 private:
  friend Expected<std::shared_ptr<TerminalSession>, ToolError> start_session(SessionTable& table, SessionSpec plan);

  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<TerminalSession>> sessions_;
  std::size_t starting_ = 0;  // starts that hold a place under the limit
  std::atomic<std::uint32_t> next_id_{0};
};

/// The handler of a session tool: the one shared table, then what every handler gets.
using SessionToolCall = asio::awaitable<ToolCallResult> (*)(std::shared_ptr<SessionTable>, const ToolContext&, json);

/// A catalogue handler that calls `call` with the shared table.
ToolHandler with_table(std::shared_ptr<SessionTable> table, SessionToolCall call);

/// Starts the program in a new 160×40 pseudo terminal, contained in a job, and enters it into the
/// table. The place under the limit of 16 is taken before anything is opened and given back when
/// the start fails, so overlapping starts can never exceed the limit. Blocking: run it on the
/// blocking pool.
Expected<std::shared_ptr<TerminalSession>, ToolError> start_session(SessionTable& table, SessionSpec plan);

}  // namespace quorvel::tools::process
