#pragma once
// What a terminal session's program printed: the newest MiB of its output stream, addressed by
// absolute stream positions, with a wake-up for the tool calls waiting on it.
//
// One reader thread appends; any number of tool calls read and wait. The window is kept in one
// buffer that grows to twice the kept size before the newest MiB is moved to the front, so a
// program streaming output costs one copy of the window per MiB it prints, not one per read.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/latest_value.hpp"

namespace quorvel::tools::process {

class SessionOutput {
 public:
  static constexpr std::size_t kKeptBytes = 1024 * 1024;

  SessionOutput();

  /// Appends a chunk read from the program, dropping the oldest bytes beyond kKeptBytes, and
  /// wakes every waiting call.
  void append(std::string_view chunk);
  /// Marks the end of the output (or a read error) and wakes every waiting call.
  void finish();

  struct State {
    std::uint64_t end = 0;  // the stream position after the last byte read so far
    bool eof = false;
  };
  State state() const;

  /// The bytes from stream position `start` (or from the oldest byte still kept, when later) to
  /// the end of the stream; `skipped` counts the bytes after `start` that were dropped unread.
  struct Since {
    std::string bytes;
    std::uint64_t end = 0;
    std::uint64_t skipped = 0;
  };
  Since read_since(std::uint64_t start) const;

  /// A wake-up registration: its changed() completes after any append or finish that comes after
  /// the registration (or after its previous wait), so register before looking at the state.
  using Wake = common::LatestValue<char>::Receiver;
  Wake subscribe() const;

 private:
  mutable std::mutex mutex_;
  std::string buffer_;  // the kept window is buffer_[front_, size)
  std::size_t front_ = 0;
  std::uint64_t discarded_ = 0;  // stream position of buffer_[front_]
  bool eof_ = false;

  // Every send bumps the channel's version, which ends the waits of every registration made
  // before it; the value itself means nothing. The prototype keeps the channel open.
  struct WakeChannel {
    common::LatestValue<char>::Sender sender;
    common::LatestValue<char>::Receiver prototype;
  };
  static WakeChannel make_wake_channel();
  WakeChannel wake_;
};

}  // namespace quorvel::tools::process
