#pragma once
// The text of shell_run's answer: a header saying how the command ended, then its stdout and
// stderr, each cut to its share of the output budget.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace quorvel::tools::process {

/// The command exited (or was ended by a signal: shown as 128 plus its number).
struct Exited {
  std::int32_t code = 0;
  double elapsed_seconds = 0;
};
/// The command ran past its time limit and its whole tree was stopped.
struct TimedOut {
  std::uint64_t seconds = 0;
};

/// The answer: the header ("Exit code {} after {:.1}s", or the time-out sentence), then
/// "\n\nstdout:\n" and "\n\nstderr:\n" sections for the texts that are not empty once trailing
/// white space is trimmed, or "\n\n(no output)". The budget is `max_output_bytes` minus the
/// header and 64 bytes; with both texts present stdout gets two thirds and stderr one third.
std::string compose_run_answer(const std::variant<Exited, TimedOut>& ending, std::string_view out, std::string_view err,
                               std::size_t max_output_bytes);

}  // namespace quorvel::tools::process
