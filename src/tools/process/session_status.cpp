/*
 * Renders a status as the process tools show it; only ExitedWithCode shows its code, e.g. "exited
 * with code 137".
 */
#include "tools/process/session_status.hpp"

#include <fmt/format.h>

namespace quorvel::tools::process {

std::string SessionStatus::text() const {
  switch (state) {
    case State::Exited: return "exited";
    case State::ExitedWithCode: return fmt::format("exited with code {}", code);
    case State::Running: break;
  }
  return "running";
}

}  // namespace quorvel::tools::process
