#pragma once
// Waiting for a terminal session's output, and rendering what the wait collected.
//
// A wait ends when the pattern shows up in the cleaned output since the read cursor, when the
// program has printed something and then stayed quiet for 400 ms, when the output has ended or
// the program has exited, or at the deadline. It moves the session's read cursor once, at the
// end, so a cancelled wait leaves the output to the next reader.
#include <boost/asio/awaitable.hpp>
#include <re2/re2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/process/session.hpp"
#include "tools/process/session_status.hpp"

namespace quorvel::tools::process {

inline constexpr std::chrono::milliseconds kQuietTime{400};
/// After the program has exited, how long a wait still gives the reader to reach the end of the
/// output (never past the deadline), so the program's last lines are not left for the next call.
inline constexpr std::chrono::milliseconds kExitGrace{300};
/// How long a wait that saw the end of the output waits for the program's exit to be seen (a
/// program may close its terminal and go on running; then the answer says it runs).
inline constexpr std::chrono::milliseconds kExitAfterEnd{200};
/// The longest wait a tool may ask for.
inline constexpr std::uint64_t kMaxWaitSeconds = 60;

/// What one wait collected.
struct OutputChunk {
  std::string text;  // escape sequences removed, valid UTF-8
  SessionStatus status;
  std::uint64_t skipped = 0;  // bytes lost to the output cap before they could be read
};

/// Terminal output as a person reads it: escape sequences and control characters removed (line
/// feeds kept), ill-formed UTF-8 replaced.
std::string clean_terminal_output(std::string_view bytes);

/// Waits as described above. Runs on the caller's executor, which must be a strand (the wait races
/// a timer against the output's wake-up). Never fails.
boost::asio::awaitable<OutputChunk> wait_for_output(std::shared_ptr<TerminalSession> session, const re2::RE2* pattern,
                                                    std::chrono::milliseconds wait);

/// The chunk as the process tools answer it: a line about skipped bytes, the text (trimmed, cut
/// to `limit` minus 256 bytes) or "(no new output)", a blank line and "[session {id} {status}]".
std::string format_session_output(const OutputChunk& chunk, const TerminalSession& session, std::size_t limit);

/// Compiles a tool's `wait_for` pattern (null when there is none); the error is the
/// invalid-arguments text for it.
Expected<std::unique_ptr<re2::RE2>, ToolError> compile_wait_pattern(const std::optional<std::string>& pattern);

/// A tool's `wait_secs` (or its default) as a duration, cut to kMaxWaitSeconds.
std::chrono::milliseconds wait_duration(std::optional<std::uint64_t> seconds, std::uint64_t default_seconds);

}  // namespace quorvel::tools::process
