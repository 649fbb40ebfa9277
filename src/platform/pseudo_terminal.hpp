#pragma once
// A pseudo terminal for one terminal session: the master side, which Quorvel reads the program's
// output from and writes its typed input to, and (until the child has it) the slave side, which
// becomes the program's controlling terminal.
//
// - Reading blocks in poll() on the master and on an eventfd, so stop_reading() from another
//   thread wakes a reader that is waiting (closing a descriptor would not).
// - EIO from the master means every holder of the slave is gone: the end of the output. The
//   parent must therefore close its copy of the slave as soon as the child has started.
// - Writing never blocks for ever: the master is non-blocking for writes and write_all() waits
//   for room in poll() until its deadline, so a program that never reads its input cannot hold
//   the writer.
#include <chrono>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::platform {

class PseudoTerminal {
 public:
  /// Opens a pseudo terminal of `rows` × `columns`, every descriptor close-on-exec.
  static Expected<PseudoTerminal, common::IoError> open(std::uint16_t rows, std::uint16_t columns);

  PseudoTerminal(PseudoTerminal&& other) noexcept;
  PseudoTerminal& operator=(PseudoTerminal&& other) noexcept;
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  ~PseudoTerminal();

  /// The slave side, for the child's standard streams; -1 once closed.
  int slave() const noexcept { return slave_; }
  /// Closes the parent's copy of the slave; call it once the child has started.
  void close_slave() noexcept;

  /// Reads what the program wrote, waiting for it. 0 means the end: the output ended (EIO or
  /// end of file), or stop_reading() was called. Fails only for other read errors.
  Expected<std::size_t, common::IoError> read(std::span<char> buffer);
  /// Wakes a waiting read() and makes every later read() end at once. Safe from any thread.
  void stop_reading() noexcept;

  /// Writes all of `bytes` as typed input, waiting for room until `deadline`. Fails with
  /// ETIMEDOUT when the program has not taken the bytes by then (part of them may be written).
  Expected<void, common::IoError> write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline);

  /// Whether the terminal is in canonical (line-by-line) input mode now, as the program set it.
  bool is_canonical() const noexcept;

  /// The terminal's foreground process group, which reads what is typed; -1 when it cannot be
  /// read (the terminal is closed, or no process has it as its controlling terminal).
  pid_t foreground_group() const noexcept;

 private:
  PseudoTerminal(int master, int slave, int stop) : master_(master), slave_(slave), stop_(stop) {}
  void close_all() noexcept;

  int master_ = -1;
  int slave_ = -1;
  int stop_ = -1;  // eventfd that stop_reading() signals
};

}  // namespace quorvel::platform
