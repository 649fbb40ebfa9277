/*
 * Builds shell_run's answer text from how the command ended and its two trimmed output streams,
 * splitting the output budget between them.
 */
#include "tools/process/run_answer.hpp"

#include <fmt/format.h>

#include "common/utf.hpp"
#include "tools/output_limits.hpp"

namespace quorvel::tools::process {

namespace {

constexpr std::size_t kAnswerReserve = 64;

}  // namespace

std::string compose_run_answer(const std::variant<Exited, TimedOut>& ending, std::string_view out, std::string_view err,
                               std::size_t max_output_bytes) {
  std::string answer;
  if (const auto* exited = std::get_if<Exited>(&ending)) {
    // Elapsed time is shown with one decimal, for example "Exit code 0 after 1.5s".
    answer = fmt::format("Exit code {} after {:.1f}s", exited->code, static_cast<float>(exited->elapsed_seconds));
  } else {
    answer = fmt::format(
        "Timed out after {}s; the command and every process it started were stopped. For long-running commands such "
        "as servers or watchers, use process_start.",
        std::get<TimedOut>(ending).seconds);
  }
  // Trimming before the emptiness checks makes output of only white space count as none.
  out = common::trim_white_space_end(out);
  err = common::trim_white_space_end(err);
  const std::size_t used = answer.size() + kAnswerReserve;
  const std::size_t budget = max_output_bytes > used ? max_output_bytes - used : 0;
  const bool both = !out.empty() && !err.empty();
  // For example, a limit of 10000 bytes and a 30-byte header leave 9906 bytes: 6604 for stdout and
  // 3302 for stderr when both are present, or all 9906 for whichever is alone.
  const std::size_t out_share = both ? budget * 2 / 3 : budget;
  const std::size_t err_share = both ? budget / 3 : budget;
  if (!out.empty()) answer += "\n\nstdout:\n" + truncate_output(out, out_share);
  if (!err.empty()) answer += "\n\nstderr:\n" + truncate_output(err, err_share);
  if (out.empty() && err.empty()) answer += "\n\n(no output)";
  return answer;
}

}  // namespace quorvel::tools::process
