#include "tools/process/session.hpp"

#include <pthread.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/pseudo_terminal.hpp"

namespace quorvel::tools::process {

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::string_view kCursorQuery = "\x1b[6n";
constexpr std::string_view kCursorAnswer = "\x1b[1;1R";
// A cursor answer must never hold the reader long: it is a few bytes into an empty input queue.
constexpr std::chrono::milliseconds kAnswerLimit{200};

// The number of cursor-position queries that end in `chunk`, also those that began in the last
// bytes of the previous chunk (`tail`).
std::size_t count_cursor_queries(std::string_view tail, std::string_view chunk) {
  std::string joined;
  joined.reserve(tail.size() + chunk.size());
  joined.append(tail).append(chunk);
  std::size_t count = 0;
  for (std::size_t at = joined.find(kCursorQuery); at != std::string::npos; at = joined.find(kCursorQuery, at + 1)) {
    ++count;
  }
  return count;
}

std::string_view last_bytes(std::string_view text, std::size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

}  // namespace

struct TerminalSession::Shared {
  explicit Shared(platform::PseudoTerminal terminal) : terminal(std::move(terminal)) {}

  platform::PseudoTerminal terminal;
  SessionOutput output;
  // Held for every write of typed input. The reader never waits for it: it records the answers
  // it owes and sends them only when it gets the lock at once; otherwise whoever holds the lock
  // sends them before letting go (release_writer), so no answer is left behind.
  std::mutex writer;
  std::atomic<std::size_t> owed_answers{0};

  void answer_cursor_queries(std::size_t count) {
    owed_answers.fetch_add(count);
    std::unique_lock lock(writer, std::try_to_lock);
    if (lock.owns_lock()) release_writer(lock);
  }

  // Sends the owed answers and lets go of the writer; answers owed while it was letting go are
  // sent too, unless someone else took the lock, who then does the same.
  void release_writer(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (const std::size_t owed = owed_answers.exchange(0); owed > 0) {
        std::string answers;
        for (std::size_t i = 0; i < owed; ++i) answers.append(kCursorAnswer);
        // A failed answer matters to nobody but the program that asked.
        (void)terminal.write_all(answers, std::chrono::steady_clock::now() + kAnswerLimit);
      }
      lock.unlock();
      if (owed_answers.load() == 0 || !lock.try_lock()) return;
    }
  }
};

namespace {

// The body of a session's reader thread: output into the session's buffer until it ends.
void pump_session_output(std::shared_ptr<TerminalSession::Shared> shared) {
  std::array<char, kReadChunk> buffer{};
  std::string tail;
  for (;;) {
    const auto got = shared->terminal.read(buffer);
    if (!got || *got == 0) break;  // the end of the output, a read error, or the session's end
    const std::string_view chunk(buffer.data(), *got);
    // Full-screen and line-editing programs ask where the cursor is and wait for the answer. A
    // terminal in canonical mode is a program reading lines: the answer would only become typed
    // garbage in its line, so it is given only in non-canonical mode.
    if (chunk.size() + tail.size() >= kCursorQuery.size()) {
      const std::size_t queries = count_cursor_queries(tail, chunk);
      if (queries > 0 && !shared->terminal.is_canonical()) shared->answer_cursor_queries(queries);
    }
    shared->output.append(chunk);
    tail = std::string(last_bytes(tail + std::string(chunk), kCursorQuery.size() - 1));
  }
  shared->output.finish();
}

ToolError start_failure(std::string_view step, std::string_view label, std::string_view cause) {
  return ToolError::message(fmt::format("cannot {} for `{}`: {}", step, label, cause));
}

}  // namespace

TerminalSession::TerminalSession(std::uint32_t id, const SessionSpec& plan, platform::ChildProcess child,
                                 std::shared_ptr<Shared> shared, std::thread reader)
    : id(id),
      label(plan.label),
      cwd(plan.cwd),
      cwd_display(plan.cwd_display),
      inside_workspace(plan.inside_workspace),
      kind(plan.kind),
      shell(plan.shell),
      started(std::chrono::system_clock::now()),
      pid(static_cast<std::uint32_t>(child.pid())),
      child_(std::move(child)),
      shared_(std::move(shared)),
      reader_(std::move(reader)) {}

TerminalSession::~TerminalSession() {
  stop();
  shared_->terminal.stop_reading();
  if (reader_.joinable()) reader_.join();
  // child_ goes last: it reaps the program (on the blocking pool) after the job was closed.
}

const SessionOutput& TerminalSession::output() const noexcept { return shared_->output; }

std::uint64_t TerminalSession::cursor() const {
  std::lock_guard lock(cursor_mutex_);
  return cursor_;
}

void TerminalSession::set_cursor(std::uint64_t position) {
  std::lock_guard lock(cursor_mutex_);
  cursor_ = position;
}

SessionStatus TerminalSession::status() const {
  std::lock_guard lock(child_mutex_);
  // Look at the exit without reaping: the pid stays reserved until the session goes away, so
  // nothing Quorvel signals later can be another process that took the pid.
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(child_.pidfd()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return SessionStatus::exited();
  }
  if (info.si_pid == 0) return SessionStatus::running();
  if (info.si_code == CLD_EXITED) return SessionStatus::exited_with(static_cast<std::uint32_t>(info.si_status));
  // Ended by a signal: shown as shells show it.
  return SessionStatus::exited_with(128 + static_cast<std::uint32_t>(info.si_status));
}

void TerminalSession::stop() {
  platform::ProcessJob job;
  {
    std::lock_guard lock(child_mutex_);
    if (stopped_) return;
    stopped_ = true;
    job = std::move(child_.job());
  }
  // Closing the job ends the whole tree; it may take a moment, so no lock is held meanwhile.
  job.close();
  std::lock_guard lock(child_mutex_);
  child_.kill();
}

Expected<void, common::IoError> TerminalSession::write_input(std::string_view bytes,
                                                             std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->writer);
  auto written = shared_->terminal.write_all(bytes, deadline);
  shared_->release_writer(lock);
  return written;
}

pid_t TerminalSession::foreground_group() const noexcept { return shared_->terminal.foreground_group(); }

TypedLine TerminalSession::typed_line() const {
  std::lock_guard lock(typed_mutex_);
  return typed_;
}

void TerminalSession::set_typed_line(TypedLine line) {
  std::lock_guard lock(typed_mutex_);
  typed_ = std::move(line);
}

SessionTable::~SessionTable() {
  std::lock_guard lock(mutex_);
  for (auto& [id, session] : sessions_) session->stop();
  sessions_.clear();
}

Expected<std::shared_ptr<TerminalSession>, ToolError> SessionTable::lookup(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) {
    return unexpected(
        ToolError::message(fmt::format("there is no session {}; process_list shows the open sessions", id)));
  }
  return found->second;
}

std::shared_ptr<TerminalSession> SessionTable::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return nullptr;
  auto session = std::move(found->second);
  sessions_.erase(found);
  return session;
}

std::vector<std::shared_ptr<TerminalSession>> SessionTable::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<TerminalSession>> sessions;
  sessions.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) sessions.push_back(session);
  return sessions;
}

Expected<std::shared_ptr<TerminalSession>, ToolError> start_session(SessionTable& table, SessionSpec plan) {
  // Take a place under the limit first: two starts that overlap must not both pass the check.
  {
    std::lock_guard lock(table.mutex_);
    if (table.sessions_.size() + table.starting_ >= kMaxSessions) {
      return unexpected(
          ToolError::message(fmt::format("{} sessions are open; stop one with process_stop first", kMaxSessions)));
    }
    ++table.starting_;
  }
  struct Place {
    SessionTable& table;
    bool held = true;
    ~Place() {
      if (!held) return;
      std::lock_guard lock(table.mutex_);
      --table.starting_;
    }
  } place{table};

  auto terminal = platform::PseudoTerminal::open(kTerminalRows, kTerminalColumns);
  if (!terminal) return unexpected(start_failure("open a terminal", plan.label, terminal.error().text()));

  platform::SpawnOptions options;
  options.program = plan.program;
  options.args = plan.args;
  options.environment = plan.environment;
  if (!options.environment.get("TERM")) options.environment.set("TERM", "xterm-256color");
  options.cwd = plan.cwd;
  options.stdin_to = platform::Stdio::descriptor(terminal->slave());
  options.stdout_to = platform::Stdio::descriptor(terminal->slave());
  options.stderr_to = platform::Stdio::descriptor(terminal->slave());
  options.controlling_terminal = true;
  options.containment = plan.containment;
  auto child = platform::spawn_process(std::move(options), platform::contain_process());
  if (!child) {
    if (child.error().step == platform::SpawnError::Step::Argument) {
      return unexpected(ToolError::invalid_arguments(
          fmt::format("cannot start the program for `{}`: {}", plan.label, child.error().error.text())));
    }
    return unexpected(start_failure("start the program", plan.label, child.error().error.text()));
  }
  // The program holds the slave now; ours would keep the end of the output from ever coming.
  terminal->close_slave();

  auto shared = std::make_shared<TerminalSession::Shared>(std::move(*terminal));
  const std::uint32_t id = table.next_id_.fetch_add(1) + 1;
  std::thread reader;
  try {
    reader = std::thread([shared, name = fmt::format("qv-session-{}", id)]() mutable {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      pump_session_output(std::move(shared));
    });
  } catch (const std::system_error& failure) {
    // The child's destructor closes its job and reaps it: nothing is left running.
    return unexpected(start_failure("start the output reader", plan.label,
                                    common::IoError::from_errno(failure.code().value()).text()));
  }
  auto session = std::make_shared<TerminalSession>(id, plan, std::move(*child), std::move(shared), std::move(reader));

  std::lock_guard lock(table.mutex_);
  --table.starting_;
  place.held = false;
  table.sessions_.emplace(id, session);
  return session;
}

ToolHandler with_table(std::shared_ptr<SessionTable> table, SessionToolCall call) {
  return [table = std::move(table), call](const ToolContext& context, json arguments) {
    return call(table, context, std::move(arguments));
  };
}

}  // namespace quorvel::tools::process
