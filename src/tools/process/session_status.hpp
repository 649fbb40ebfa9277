#pragma once
// The state of a terminal session's program, as the process tools show it.
#include <cstdint>
#include <string>

namespace quorvel::tools::process {

struct SessionStatus {
  enum class State : std::uint8_t { Exited = 0, ExitedWithCode = 1, Running = 2 };
  State state = State::Running;
  std::uint32_t code = 0;  // with ExitedWithCode; 128 plus the signal for a program a signal ended

  static SessionStatus running() { return {State::Running, 0}; }
  static SessionStatus exited() { return {State::Exited, 0}; }
  static SessionStatus exited_with(std::uint32_t code) { return {State::ExitedWithCode, code}; }

  bool is_running() const noexcept { return state == State::Running; }
  /// "running", "exited" or "exited with code {}".
  std::string text() const;

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

}  // namespace quorvel::tools::process
