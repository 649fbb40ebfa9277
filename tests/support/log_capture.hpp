#pragma once
// The process-wide log, captured for tests: the first use installs a logger (every level, every
// target) that writes into memory; a test marks where it starts and reads the lines after it.
#include <cstddef>
#include <string>
#include <vector>

namespace quorvel::test {

class LogCapture {
 public:
  /// Installs the capturing logger on first use. A test binary must not install another one.
  static LogCapture& instance();

  /// Where the log ends now.
  std::size_t mark() const;
  /// The lines written after `mark`, each without its time stamp ("WARN target: message ...").
  std::vector<std::string> lines_since(std::size_t mark) const;

 private:
  LogCapture();
  int fd_ = -1;
};

}  // namespace quorvel::test
